// updater: the rows the page calls. Until the updater is wired in, no update
// endpoint is configured: there is never an update, and no request is made.
#include "ops/ops.hpp"

namespace quorl::shell {

namespace {

OpResult check(OpCall&) { return nlohmann::json(nullptr); }
OpResult no_update(OpCall&) { return quorl::Error("No update available"); }

const ShellOp kRows[] = {
    {"updater", "check", check},
    {"updater", "download", no_update},
    {"updater", "install", no_update},
    {"updater", "download_and_install", no_update},
};

}  // namespace

std::span<const ShellOp> updater_ops() { return kRows; }

}  // namespace quorl::shell
