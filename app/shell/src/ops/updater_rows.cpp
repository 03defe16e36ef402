// updater: the rows grant the names the page calls. The calls themselves are
// network and disk work, answered off the GTK thread by updater_ops.cpp
// before the table is consulted; these handlers only serve a build that
// routes them here.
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
