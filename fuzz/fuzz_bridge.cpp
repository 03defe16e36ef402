// The page's call messages and channel names: any text parses or is refused
// without a crash; an accepted call's id is the one call_id_of finds, and its
// arguments survive the trip back to the page as script JSON. Session output
// cut into reads anywhere reaches the page byte for byte, its text pieces
// strict UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <quorl/base/text.hpp>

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
    // Output: the first byte sets the read size.
    if (size > 0) {
        const std::size_t step = 1 + data[0] % 16;
        OutputPieces pieces(1);
        std::string sent;
        auto take = [&](std::optional<DataStatement> s) {
            if (!s) return;
            if (s->bytes) {
                auto raw = quorl::base64_decode(s->argument);
                if (!raw) __builtin_trap();
                sent += *raw;
            } else {
                if (!quorl::is_utf8(s->argument) || s->argument.find('\0') != std::string::npos) __builtin_trap();
                sent += s->argument;
            }
        };
        const std::string_view output = text.substr(1);
        for (std::size_t i = 0; i < output.size(); i += step) take(pieces.next(output.substr(i, step)));
        take(pieces.rest());
        if (sent != output) __builtin_trap();
    }
    return 0;
}
