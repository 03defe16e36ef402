// The HTTP server's query and path decoding: parse_form and percent_decode
// over the text after "?". Whatever parses is encoded again and parses to
// the same pairs; any byte string survives an encode and decode.
#include "media_rules.hpp"
#include "url_form.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorl::app::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    auto decoded = percent_decode(in);
    if (decoded && decoded->size() > in.size()) __builtin_trap();
    if (percent_decode(percent_encode(in, true)) != std::string(in)) __builtin_trap();
    if (in.find('%') == std::string_view::npos && decoded != std::string(in)) __builtin_trap();

    auto pairs = parse_form(in);
    if (!pairs) {
        // Only a bad escape refuses a query.
        if (in.find('%') == std::string_view::npos) __builtin_trap();
        return 0;
    }
    std::size_t pieces = 1;
    for (char c : in) pieces += c == '&';
    if (pairs->size() > pieces) __builtin_trap();
    std::string again;
    for (const auto& [k, v] : *pairs) {
        if (!again.empty()) again += '&';
        again += percent_encode(k, false) + "=" + percent_encode(v, false);
    }
    if (parse_form(again) != pairs) __builtin_trap();
    return 0;
}
