/*
 * Finds the session daemon's binary, starts it detached with its output in a log file, and clears
 * away a daemon that still holds a given socket. start_daemon() walks the candidate paths and
 * hands the first executable one to launch_daemon(), which trims the log before opening it.
 * Clearing is separate: kill_stale_daemon() matches listening sockets to processes through /proc,
 * signals them and removes their files. start_daemon() does not call it, so a caller that wants
 * the old daemon gone must do that first.
 */
#include "local/daemon_launch.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include "quorl/base/spawn.hpp"
#include "quorl/base/system.hpp"
#include "quorl/protocol/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace quorl::app {

namespace fs = std::filesystem;

std::string_view daemon_target_triple() {
#if defined(__x86_64__)
    return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-unknown-linux-gnu";
#else
    return "unknown-linux-gnu";
#endif
}

std::vector<fs::path> daemon_candidates(const fs::path& exe_dir, const fs::path& build_bin_dir,
                                        std::string_view path_env) {
    std::vector<fs::path> out;
    // An empty directory is skipped because joining it with the name would give a relative path,
    // looked up in the current directory.
    if (!exe_dir.empty()) {
        // On x86-64 with exe_dir /opt/app this gives
        // /opt/app/quorl-session-daemon-x86_64-unknown-linux-gnu. Existence is not tested here;
        // find_daemon_binary() does that.
        out.push_back(exe_dir / fmt::format("{}-{}", kDaemonName, daemon_target_triple()));
        out.push_back(exe_dir / std::string(kDaemonName));
    }
    if (!build_bin_dir.empty()) out.push_back(build_bin_dir / std::string(kDaemonName));
    for (const auto& dir : quorl::path_dirs(path_env)) out.push_back(dir / std::string(kDaemonName));
    return out;
}

quorl::Result<fs::path> find_daemon_binary(const fs::path& exe_dir, std::string_view path_env) {
#ifdef QUORL_BUILD_BIN_DIR
    const fs::path build_bin = QUORL_BUILD_BIN_DIR;
#else
    // Left empty when the build defines no directory, which makes daemon_candidates() leave the
    // entry out.
    const fs::path build_bin;
#endif
    for (const auto& candidate : daemon_candidates(exe_dir, build_bin, path_env)) {
        if (quorl::is_executable_file(candidate)) return candidate;
    }
    return quorl::Error(
        "Could not find quorl-session-daemon binary. Build it with `cmake --build build --target "
        "quorl-session-daemon` or put it on PATH.");
}

std::optional<fs::path> own_exe_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

namespace {

// Inodes of listening Unix sockets bound to path, from <proc>/net/unix.
std::set<std::string> listening_inodes(const fs::path& socket_path, const fs::path& proc_root) {
    std::set<std::string> inodes;
    std::ifstream in(proc_root / "net" / "unix");
    std::string line;
    std::getline(in, line);  // header
    const std::string want = socket_path.string();
    std::error_code ec;
    // The kernel lists a socket under the path given to bind(), which may be relative or absolute,
    // so both spellings are compared.
    const std::string want_abs = fs::absolute(socket_path, ec).lexically_normal().string();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refcount, protocol, flags, type, st, inode, path;
        // Seven fields come before the path, and the path is read as the rest of the line so that
        // spaces in it survive. For "0: 00000002 00000000 00010000 0001 01 23456 /run/d.sock" the
        // flags have the listening bit and inode "23456" is kept. Unbound sockets have no path and
        // are skipped.
        if (!(fields >> num >> refcount >> protocol >> flags >> type >> st >> inode)) continue;
        std::getline(fields >> std::ws, path);
        if (path.empty() || (path != want && path != want_abs)) continue;
        // 00010000 is __SO_ACCEPTCON: the socket listens.
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if ((f & 0x10000UL) == 0) continue;
        inodes.insert(inode);
    }
    return inodes;
}

// Arguments in cmdline are separated by NUL, so this reads only the program name. A prefix match
// is used so that the name with a target triple also counts. An unreadable file gives an empty
// name and no match.
bool named_like_daemon(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    std::string base = fs::path(argv0).filename().string();
    return base.rfind(std::string(kDaemonName), 0) == 0;
}

}  // namespace

std::vector<pid_t> find_daemon_pids(const fs::path& socket_path, const fs::path& proc_root) {
    std::vector<pid_t> pids;
    auto inodes = listening_inodes(socket_path, proc_root);
    if (inodes.empty()) return pids;
    std::error_code ec;
    const pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
        const std::string name = entry.path().filename().string();
        // Only entries made up of digits are processes; /proc also holds names such as "self" and
        // "net".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        std::error_code fec;
        bool holds = false;
        // If the descriptor directory cannot be read, as for a process of another user, the loop
        // has no entries and the process is passed over.
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fec)) {
            std::error_code lec;
            auto target = fs::read_symlink(fd.path(), lec).string();
            if (lec || target.rfind("socket:[", 0) != 0) continue;
            // The prefix "socket:[" is 8 characters and the closing bracket one more:
            // "socket:[23456]" has 14, so substr(8, 5) gives "23456", the same text as in the
            // inode set.
            if (inodes.count(target.substr(8, target.size() - 9)) != 0) {
                holds = true;
                break;
            }
        }
        if (holds && named_like_daemon(entry.path())) pids.push_back(pid);
    }
    return pids;
}

void kill_stale_daemon(const fs::path& socket_path) {
    bool signalled = false;
    for (pid_t pid : find_daemon_pids(socket_path)) {
        // A process that exited after the scan makes kill() fail, and then there is nothing to
        // wait for.
        if (::kill(pid, SIGTERM) == 0) signalled = true;
    }
    if (signalled) {
        log_event(LogLevel::Info, "Killed stale daemon process(es)");
        // Let them exit before a new daemon binds the socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::error_code ec;
    // Removed even when nothing was signalled: a daemon that crashed leaves its socket file
    // behind, and bind() fails on a path that exists. Errors are ignored.
    fs::remove(socket_path, ec);
    fs::remove(quorl::protocol::token_path_for(socket_path), ec);
}

bool cap_daemon_log(const fs::path& log_path, std::uintmax_t max_bytes) {
    std::error_code ec;
    const auto size = fs::file_size(log_path, ec);
    // A log that does not exist yet lands here through ec. A size of exactly max_bytes is still
    // left alone.
    if (ec || size <= max_bytes) return false;
    fs::path old = log_path;
    old += ".1";
    fs::path partial = old;
    partial += ".tmp";
    // Copy, then empty in place: a running daemon keeps its descriptor, and a
    // rename would leave it writing to the old file without bound. The copy
    // is renamed into place whole, so daemon.log.1 is never seen half written.
    fs::copy_file(log_path, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(partial, old, ec);
    // A failed copy costs only the old content: the log is emptied anyway, so its size stays
    // bounded even when the backup cannot be written.
    if (ec) {
        log_event(LogLevel::Warn, fmt::format("Failed to keep {}: {}", old.string(), ec.message()));
        fs::remove(partial, ec);
    }
    if (::truncate(log_path.c_str(), 0) != 0) {
        log_event(LogLevel::Warn, fmt::format("Failed to empty {}: {}", log_path.string(), std::strerror(errno)));
        return false;
    }
    return true;
}

quorl::Result<pid_t> launch_daemon(const fs::path& binary, const fs::path& data_dir) {
    log_event(LogLevel::Info, fmt::format("Starting daemon: {}", binary.string()));
    const fs::path log_path = data_dir / "daemon.log";
    cap_daemon_log(log_path);
    // O_APPEND makes each write go to the current end, so writing continues correctly after the
    // file is truncated under a running daemon.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_fd < 0) {
        return quorl::Error(std::strerror(errno)).context(fmt::format("Failed to open {}: {}", log_path.string(),
                                                                      std::strerror(errno)));
    }
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(log_fd);
        return quorl::Error(fmt::format("Failed to spawn daemon: {}", std::strerror(err)));
    }

    // Everything the child needs is prepared before fork: it may only make
    // async-signal-safe calls.
    const std::string path = binary.string();
    const char* argv[] = {path.c_str(), "daemon", nullptr};
    auto setup = [&]() -> int {
        // A blocked signal mask and an ignored SIGPIPE both survive exec, so without this reset
        // the daemon would inherit the settings of our process.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // dup2() clears close-on-exec on the new descriptor, so 0, 1 and 2 stay open across exec
        // while the originals close.
        if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) return errno;
        return 0;
    };
    const quorl::Spawned spawned = quorl::spawn_with_report(
        {argv[0], const_cast<char* const*>(argv), environ, /*detach=*/true}, setup);
    ::close(log_fd);
    ::close(null_fd);
    if (spawned.error != 0) {
        return quorl::Error(fmt::format("Failed to spawn daemon {}: {}", path, std::strerror(spawned.error)));
    }
    return spawned.pid;
}

quorl::Result<pid_t> start_daemon(const fs::path& data_dir, const fs::path& exe_dir) {
    const char* path_env = std::getenv("PATH");
    // An unset PATH becomes an empty string, since a string_view must not be built from a null
    // pointer.
    auto binary = find_daemon_binary(exe_dir, path_env ? path_env : "");
    if (!binary) return std::move(binary).error();
    return launch_daemon(*binary, data_dir);
}

}  // namespace quorl::app
