// Percent-decoding and application/x-www-form-urlencoded query strings, as
// the HTTP server reads request targets. Pure, so they are fuzzed alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::app::api {

// Percent-decoding of a path segment ("+" stays "+"); none on a bad escape.
std::optional<std::string> percent_decode(std::string_view s);
// application/x-www-form-urlencoded into ordered pairs; none on a bad escape.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view query);

}  // namespace quorl::app::api
