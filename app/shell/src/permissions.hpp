// Which names are the shell's own operations (the granted ones are the rows
// of ops/), and which links the opener hands to the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorl::shell {

// True for page commands the shell serves itself ("plugin:window|set_title");
// every other name belongs to the application core's dispatcher.
bool is_shell_command(std::string_view command);

// Rejection text for a refused shell operation.
std::string permission_denied_text(std::string_view command);

// The opener's URL scope: mailto:, tel:, http:// and https:// only.
bool opener_scope_allows(std::string_view url);

std::string opener_refused_text(std::string_view url);

}  // namespace quorl::shell
