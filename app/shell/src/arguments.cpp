/*
 * Sorts the command line into the automation flag, warnings and a usage error, in one pass that
 * ends at the first unknown option.
 */
#include "arguments.hpp"

namespace quorl::shell {

AppArguments parse_app_arguments(const std::vector<std::string>& args, bool automation_allowed) {
    AppArguments out;
    bool options_done = false;
    for (const auto& arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" counts as a plain argument, as does "--automation" after "--".
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (automation_allowed && arg == "--automation") {
                out.automation = true;
                continue;
            }
            out.error = "unknown option " + arg;
            return out;
        }
        out.warnings.push_back("ignoring argument " + arg);
    }
    return out;
}

}  // namespace quorl::shell
