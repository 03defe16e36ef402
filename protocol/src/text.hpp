// How found values and variant lists read inside decode error texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorl::protocol::detail {

// floating point `1.5` (an integral value keeps ".0")
std::string describe_float(double f);
// "abc" with quotes, backslashes and control characters escaped
std::string quote_text(std::string_view s);
// `a` | `a` or `b` | one of `a`, `b`, `c`
std::string variant_list(std::span<const std::string_view> names);

}  // namespace quorl::protocol::detail
