// The shell's own operations ("plugin:<plug-in>|<operation>") as a table of
// rows, one file per area. The page may call exactly the names of the rows:
// a granted name without a handler cannot exist.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <quorl/base/error.hpp>

#include "gtk_shell.hpp"

namespace quorl::shell {

struct AppWindow;

// One call: the shell, the calling window and the arguments. Handlers run on
// the main thread and must not block it.
struct OpCall {
    GtkShell::Impl& shell;
    AppWindow& window;
    const nlohmann::json& args;
};

using OpResult = quorl::Result<nlohmann::json>;

struct ShellOp {
    std::string_view plugin;
    std::string_view operation;
    OpResult (*handler)(OpCall&);
};

// The rows of each area.
std::span<const ShellOp> window_ops();   // window and webview
std::span<const ShellOp> event_ops();
std::span<const ShellOp> app_ops();      // app and process
std::span<const ShellOp> opener_ops();
std::span<const ShellOp> updater_ops();

// Every row; the row of a "plugin:<plug-in>|<operation>" name, or null.
const std::vector<ShellOp>& shell_ops();
const ShellOp* find_shell_op(std::string_view command);

// Runs a row; a quorl::Error thrown by the handler becomes its rejection.
OpResult run_shell_op(const ShellOp& op, OpCall& call);

// Whether the page may call a shell operation: exactly the names of the rows.
bool shell_command_allowed(std::string_view command);
// Every granted name, as "plugin:<plug-in>|<operation>", sorted.
const std::vector<std::string>& allowed_shell_commands();

// The text argument `key`; throws quorl::Error when it is missing.
std::string arg_string(const nlohmann::json& args, const char* key);

}  // namespace quorl::shell
