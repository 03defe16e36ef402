// The shell's updater operations (`plugin:updater|check`, `download`,
// `install`, `download_and_install`) over app/update, and the program that
// relaunch starts.
//
// Threads: every operation runs on a thread of its own, never on the GTK
// thread; `done` is called once from that thread and must only queue work
// (the window's page queue does).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quorl/base/error.hpp"

namespace quorl::shell {

bool is_updater_operation(std::string_view cmd);

void run_updater_operation(const std::string& cmd, const nlohmann::json& args,
                           std::function<void(quorl::Result<nlohmann::json>)> done);

// The executable as it was when the process started: after an update swapped
// the install tree, /proc/self/exe names the removed old file, while this
// path holds the new one.
std::string relaunch_program();

// The version this program reports (About, the page, the update check). One
// copy of the text, read at run time, so a release rewritten in place (as
// the update tests make one) reports its own.
const char* app_version();

}  // namespace quorl::shell
