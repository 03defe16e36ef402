/*
 * Carries bytes over send_json, whose false for a page that is gone is passed on.
 */
#include "core/shell_interface.hpp"

#include <vector>

namespace quorl::app {

bool ChannelSink::send_bytes(std::span<const std::uint8_t> data) {
    nlohmann::ordered_json message{{"type", "Data"}, {"data", std::vector<unsigned>(data.begin(), data.end())}};
    return send_json(message);
}

}  // namespace quorl::app
