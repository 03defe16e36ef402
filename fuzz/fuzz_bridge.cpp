// The page's call messages and channel names: any text parses or is refused
// without a crash; an accepted call's id is the one call_id_of finds, and its
// arguments survive the trip back to the page as script JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge.hpp"

using namespace quorl::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_channel_id(text);
    const auto call = parse_call(text);
    const auto id = call_id_of(text);
    if (call) {
        if (!id || *id != call->id || call->cmd.empty() || !call->args.is_object()) __builtin_trap();
        const auto back = nlohmann::json::parse(to_script_json(call->args), nullptr, false);
        if (back != call->args) __builtin_trap();
    }
    return 0;
}
