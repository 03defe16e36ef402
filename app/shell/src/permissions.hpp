// What the page may call of the shell's own operations, and which links the
// opener hands to the system. Both are fixed at build time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorl::shell {

// True for page commands the shell serves itself ("plugin:window|set_title");
// every other name belongs to the application core's dispatcher.
bool is_shell_command(std::string_view command);

// Whether the permission set grants a "plugin:<plug-in>|<operation>" name to
// the app's own pages. The same set applies to every window label.
bool shell_command_allowed(std::string_view command);

// Rejection text for a refused shell operation.
std::string permission_denied_text(std::string_view command);

// Every granted operation, as "plugin:<plug-in>|<operation>".
const std::vector<std::string>& allowed_shell_commands();

// The opener's URL scope: mailto:, tel:, http:// and https:// only.
bool opener_scope_allows(std::string_view url);

std::string opener_refused_text(std::string_view url);

}  // namespace quorl::shell
