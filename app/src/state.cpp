/*
 * Gives AppState default construction and destruction; init_blocking returns an error whatever its
 * arguments.
 */
#include "state.hpp"

namespace quorl::app {

AppState::AppState() = default;
AppState::~AppState() = default;

quorl::Result<std::shared_ptr<AppState>> AppState::init_blocking(const AppStateHooks&, const StartupOptions&) {
    return quorl::Error("Failed to connect to daemon: not built yet");
}

}  // namespace quorl::app
