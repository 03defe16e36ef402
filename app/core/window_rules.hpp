// Workspace windows as the commands and the start-up restore name them: the
// label (the window's identity) and the page with the workspace in its query.
#pragma once

#include <string>
#include <string_view>

namespace quorl::app {

// "quorl-" and the id without hyphens, cut to 32 characters (not bytes).
std::string workspace_window_label(std::string_view workspace_id);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view text);

// "index.html?workspace=<id>", the id percent-encoded so that no character of
// it can change the query.
std::string workspace_window_page(std::string_view workspace_id);

}  // namespace quorl::app
