/*
 * Joins the rows of the areas into one table and resolves a page's command name to its row. The
 * table and the sorted name list are built once, on first use, and not changed afterwards, so row
 * pointers stay valid. The permission check uses the same lookup that finds the handler, so the
 * two cannot disagree.
 */
#include "ops/ops.hpp"

#include <algorithm>

namespace quorl::shell {

namespace {
constexpr std::string_view kPrefix = "plugin:";
}

const std::vector<ShellOp>& shell_ops() {
    static const std::vector<ShellOp> rows = [] {
        std::vector<ShellOp> all;
        for (auto area : {window_ops(), event_ops(), app_ops(), opener_ops(), updater_ops()})
            all.insert(all.end(), area.begin(), area.end());
        return all;
    }();
    return rows;
}

const ShellOp* find_shell_op(std::string_view command) {
    if (!command.starts_with(kPrefix)) return nullptr;
    // "plugin:window|title" becomes "window|title"; the bar at index 6 splits it into "window" and
    // "title".
    command.remove_prefix(kPrefix.size());
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return nullptr;
    auto plugin = command.substr(0, bar);
    auto op = command.substr(bar + 1);
    for (const auto& row : shell_ops())
        if (row.plugin == plugin && row.operation == op) return &row;
    return nullptr;
}

// Only quorl::Error turns into a rejection; other exceptions pass on to the caller.
OpResult run_shell_op(const ShellOp& op, OpCall& call) try {
    return op.handler(call);
} catch (const quorl::Error& e) {
    return e;
}

bool shell_command_allowed(std::string_view command) { return find_shell_op(command) != nullptr; }

const std::vector<std::string>& allowed_shell_commands() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& row : shell_ops())
            out.push_back(std::string(kPrefix) + std::string(row.plugin) + "|" + std::string(row.operation));
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

std::string arg_string(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    // A value of another type counts as missing, and so does a key looked up in arguments that are
    // not an object.
    if (it == args.end() || !it->is_string()) throw quorl::Error(std::string("missing text argument `") + key + "`");
    return it->get<std::string>();
}

}  // namespace quorl::shell
