// Finding, clearing and launching the local session daemon.
//
// Invariants:
// - only a daemon process that holds the listening socket of our socket path
//   is ever signalled (found through /proc); nothing is matched by name alone;
// - the binary is found by an in-process PATH search, never by running a program;
// - a launched daemon is fully detached: its own session, stdin from
//   /dev/null, output appended to daemon.log (kept to a bounded size), no
//   inherited descriptors, and
//   reparented to init so it never lingers as our zombie.
#pragma once

#include <quorl/base/error.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorl::app {

inline constexpr std::string_view kDaemonName = "quorl-session-daemon";

// The name under which a bundle carries the daemon for this build's target.
std::string_view daemon_target_triple();

// The places to look, in order: beside our executable under the name with the
// target triple, then the plain name; the development build tree (when
// known); then each directory of path_env.
std::vector<std::filesystem::path> daemon_candidates(const std::filesystem::path& exe_dir,
                                                     const std::filesystem::path& build_bin_dir,
                                                     std::string_view path_env);

// The first candidate that is an executable regular file (symbolic links
// followed). Fails with "Could not find quorl-session-daemon binary. ...".
quorl::Result<std::filesystem::path> find_daemon_binary(const std::filesystem::path& exe_dir,
                                                        std::string_view path_env);

// The directory of our own executable, if it can be found.
std::optional<std::filesystem::path> own_exe_dir();

// Processes named like the daemon that hold a listening socket bound to
// socket_path. proc_root is "/proc" except in tests.
std::vector<pid_t> find_daemon_pids(const std::filesystem::path& socket_path,
                                    const std::filesystem::path& proc_root = "/proc");

// Signals (SIGTERM) every daemon serving socket_path, pauses 300 ms when any
// was found, then removes the socket and token files. Never fails.
void kill_stale_daemon(const std::filesystem::path& socket_path);

// daemon.log may grow for as long as a daemon runs. Once it is larger than
// max_bytes its content moves to daemon.log.1 (replacing an older one) and it
// is emptied in place: the daemon appends (O_APPEND), so its next line lands
// at the new end of the same file. Returns true when it was cut. Never fails.
inline constexpr std::uintmax_t kDaemonLogMaxBytes = 8 * 1024 * 1024;
bool cap_daemon_log(const std::filesystem::path& log_path, std::uintmax_t max_bytes = kDaemonLogMaxBytes);

// Starts `binary daemon` detached, output appended to data_dir/daemon.log
// (capped first with cap_daemon_log).
// Returns the daemon's pid once it has been spawned; does not wait for it to listen.
quorl::Result<pid_t> launch_daemon(const std::filesystem::path& binary, const std::filesystem::path& data_dir);

// find_daemon_binary + launch_daemon.
quorl::Result<pid_t> start_daemon(const std::filesystem::path& data_dir, const std::filesystem::path& exe_dir);

}  // namespace quorl::app
