// Registers every command area in the dispatcher's table. Each area owns one
// register_* function next to its handlers.
#pragma once

#include "service_slot.hpp"

namespace quorl::app {

class AppState;
class Dispatcher;
namespace files {
struct FileServices;
}

// The services of the areas that read them from slots; empty until start-up
// has built them.
struct ServiceSlots {
    ServiceSlotRef<files::FileServices> files;
};

ServiceSlots register_all_commands(Dispatcher& dispatcher);
// Once the state is built: fills every slot from it.
void fill_service_slots(const ServiceSlots& slots, const AppState& state);

}  // namespace quorl::app
