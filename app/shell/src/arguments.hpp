// The command line of quorl-app. Desktop launchers pass files or URLs (%U,
// %F) that the app has no use for; those are ignored with a warning rather
// than refused, so the app still starts. Unknown options stay an error.
#pragma once

#include <string>
#include <vector>

namespace quorl::shell {

struct AppArguments {
    bool automation = false;            // --automation (test builds only)
    std::vector<std::string> warnings;  // one line each, for standard error
    std::string error;                  // non-empty: usage error, exit status 2
};

// `args` without the program name. `automation_allowed` is true in builds
// that can be driven by WebDriver.
AppArguments parse_app_arguments(const std::vector<std::string>& args, bool automation_allowed);

}  // namespace quorl::shell
