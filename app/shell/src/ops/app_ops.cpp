// app and process: who we are, and restarting.
#include "ops/ops.hpp"
#include "updater_ops.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

namespace {

OpResult version(OpCall&) { return json(app_version()); }
OpResult name(OpCall&) { return json("Quorl"); }
OpResult identifier(OpCall&) { return json("dev.quorl.app"); }
// Answers null for names that the page may call but that need no work here.
OpResult nothing(OpCall&) { return json(nullptr); }
// Asks the WebKitGTK library in use at run time, not the headers: parts 2, 44 and 1 give "2.44.1".
OpResult shell_version(OpCall&) {
    return json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                std::to_string(webkit_get_micro_version()));
}
OpResult restart(OpCall& c) {
    c.shell.relaunch();
    return json(nullptr);
}

const ShellOp kRows[] = {
    {"app", "version", version},
    {"app", "name", name},
    {"app", "identifier", identifier},
    {"app", "bundle_type", nothing},
    {"app", "shell_version", shell_version},
    {"app", "register_listener", nothing},
    {"app", "remove_listener", nothing},
    {"process", "restart", restart},
};

}  // namespace

// The rows have static storage, so the span stays valid after the return.
std::span<const ShellOp> app_ops() { return kRows; }

}  // namespace quorl::shell
