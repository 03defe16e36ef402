// The media route's Range header and its arithmetic: the first line of the
// input is the header value, the next eight bytes (when present) a file size.
// A parsed range prints back to itself, and its plan lies inside the file.
#include "media_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace quorl::app::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    const std::string_view value = in.substr(0, nl);
    std::string_view tail = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    std::uint64_t file_size = 0;
    if (tail.size() >= 8) {
        std::memcpy(&file_size, tail.data(), 8);
    } else {
        for (char c : tail) file_size = file_size * 256 + static_cast<unsigned char>(c);
    }

    // As request_range reads a header: visible text only.
    if (!is_visible_ascii(value)) return 0;
    auto range = parse_range(value);
    if (!range) return 0;
    if (range->end && *range->end < range->start) __builtin_trap();
    std::string printed = "bytes=" + std::to_string(range->start) + "-";
    if (range->end) printed += std::to_string(*range->end);
    if (parse_range(printed) != range) __builtin_trap();

    for (std::uint64_t n : {file_size, range->start, range->start + 1, std::uint64_t(0), UINT64_MAX}) {
        auto plan = plan_range(*range, n);
        if (plan.satisfiable != (range->start < n)) __builtin_trap();
        if (!plan.satisfiable) continue;
        if (plan.start != range->start || plan.start > plan.end || plan.end >= n) __builtin_trap();
        if (plan.length != plan.end - plan.start + 1 || plan.length == 0 || plan.length > n - plan.start)
            __builtin_trap();
        if (range->end && plan.end != std::min(*range->end, n - 1)) __builtin_trap();
        if (!range->end && plan.end != n - 1) __builtin_trap();
    }
    return 0;
}
