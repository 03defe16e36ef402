/*
 * Runs shell commands over one SSH connection to find a daemon of the expected version, upload one
 * when the host has none, and start it on a socket named after that version. Control goes from
 * ensure_daemon_unlocked to find_remote_daemon_unlocked, which turns to install_remote_daemon only
 * when neither the PATH nor the fixed location holds a match. Steps are judged by the remote exit
 * status and, where needed, the printed text. The DaemonDeployer methods run these same functions
 * under a lock per endpoint, so two calls through one deployer do not interleave on a host.
 */
#include "remote/daemon_deploy.hpp"

#include <quorl/async/blocking.hpp>
#include "core/log.hpp"
#include "quorl/base/shell_quote.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace quorl::app {

namespace asio = boost::asio;

namespace {

// A substring test, so the version may stand anywhere in what the daemon prints, for example after
// a program name.
bool contains_version(std::string_view text) { return text.find(kExpectedDaemonVersion) != std::string_view::npos; }

// Follows the /proc/self/exe link, so the result does not depend on the working directory. An
// empty path means unknown, and daemon_binary_candidates then adds no roots beside the executable.
std::filesystem::path own_exe_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    return exe.parent_path();
}

}  // namespace

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Empty or all-blank text must leave here: substr with npos as its start would throw
    // std::out_of_range.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    // For "  ab\n" first is 2 and last is 3, so the length is 3 - 2 + 1 = 2.
    return std::string(text.substr(first, last - first + 1));
}

std::string last_line(std::string_view output) {
    // Trimming comes first because a final newline would otherwise be the one rfind finds, leaving
    // an empty last line. "Welcome\n/home/u\n" becomes "Welcome\n/home/u" and yields "/home/u".
    std::string t = trim(output);
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : trim(std::string_view(t).substr(nl + 1));
}

std::string DaemonRef::cli(std::string_view args) const {
    return fmt::format("{} --socket {} {}", shell_quote(path), shell_quote(socket), args);
}

// With the version in the name, daemons of different versions use different sockets and logs, so a
// new build does not take an older daemon's socket for its own.
std::string versioned_socket() { return fmt::format("~/.quorl/daemon-{}.sock", kExpectedDaemonVersion); }
std::string versioned_log() { return fmt::format("~/.quorl/daemon-{}.log", kExpectedDaemonVersion); }

std::optional<std::string> daemon_target_for_arch(std::string_view arch) {
    if (arch == "x86_64" || arch == "amd64") return "x86_64-unknown-linux-gnu";
    if (arch == "aarch64" || arch == "arm64") return "aarch64-unknown-linux-gnu";
    return std::nullopt;
}

std::vector<std::filesystem::path> daemon_binary_candidates(std::string_view target, const DeployOptions& options) {
    // Roots given in the options replace the default ones entirely; they are not added to them.
    std::vector<std::filesystem::path> roots = options.binary_roots;
    if (roots.empty()) {
        if (auto dir = own_exe_dir(); !dir.empty()) {
            roots.push_back(dir / "../share/quorl/daemon-binaries");
            roots.push_back(dir / "daemon-binaries");
        }
#ifdef QUORL_BUILD_SHARE_DIR
        roots.push_back(std::filesystem::path(QUORL_BUILD_SHARE_DIR) / "daemon-binaries");
#endif
    }
    std::vector<std::filesystem::path> out;
    // The order of the roots is the order of the search, since find_bundled_binary takes the first
    // path that exists.
    for (const auto& r : roots) out.push_back(r / target / "quorl-session-daemon");
    return out;
}

std::optional<std::filesystem::path> find_bundled_binary(std::string_view arch, const DeployOptions& options) {
    auto target = daemon_target_for_arch(arch);
    if (!target) return std::nullopt;
    auto candidates = daemon_binary_candidates(*target, options);
    std::string listed;
    for (const auto& c : candidates) {
        log_event(LogLevel::Debug, fmt::format("Checking for daemon binary at: {}", c.string()));
        // The error_code overload makes a path that cannot be examined count as absent instead of
        // throwing out of the search.
        std::error_code ec;
        if (std::filesystem::exists(c, ec)) {
            log_event(LogLevel::Info, fmt::format("Found daemon binary at: {}", c.string()));
            return c;
        }
        listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", c.string());
    }
    log_event(LogLevel::Warn, fmt::format("No daemon binary found for arch '{}'. Checked: [{}]", arch, listed));
    return std::nullopt;
}

// Every failure comes back as false, a failed exec included, so callers treat a daemon that cannot
// be asked like an outdated one and move on to the next choice. Standard error is merged in, so
// whatever a failing or unusual build prints there is part of the text compared and logged.
asio::awaitable<bool> check_remote_version(SshConnection& conn, const std::string& path) {
    auto r = co_await conn.exec(shell_quote(path) + " --version 2>&1");
    if (!r || r->exit_status != 0) co_return false;
    std::string v = trim(r->output);
    bool match = contains_version(v);
    log_event(LogLevel::Info, fmt::format("Remote daemon version: '{}', expected: '{}', match: {}", v,
                                          kExpectedDaemonVersion, match ? "true" : "false"));
    co_return match;
}

asio::awaitable<quorl::Result<void>> install_remote_daemon(SshConnection& conn, const std::string& arch,
                                                          const DeployOptions& options) {
    // Looked up before the first remote command, so an architecture without a bundled binary
    // leaves the host untouched.
    auto local = find_bundled_binary(arch, options);
    if (!local)
        co_return Error(fmt::format(
            "No bundled daemon binary for architecture '{}'. Install manually on the remote host:\n"
            "  build quorl-session-daemon from the Quorl sources there (cmake --build build --target "
            "quorl-session-daemon)\n"
            "Or build from source on the remote host and place in ~/{}",
            arch, ".quorl/bin/quorl-session-daemon"));
    auto path = *local;
    // The whole binary is read into memory on the blocking executor, so disk access does not hold
    // up the coroutine's own executor. The path is captured by value, and the closure owns all it
    // needs there.
    auto read = [path]() -> quorl::Result<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Error(fmt::format("{}: cannot open", path.string()));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return Error(fmt::format("{}: read failed", path.string()));
        return bytes;
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto bytes = co_await quorl::async::run_blocking(quorl::async::blocking_executor(ex), std::move(read));
    if (!bytes) co_return std::move(bytes).error().context("Failed to read bundled daemon binary");

    // The upload target is built as a full path, which needs no shell to expand a leading ~/, so
    // the home directory has to be asked for. last_line skips anything a login script printed
    // before it.
    auto home_r = co_await conn.exec("echo $HOME");
    if (!home_r) co_return std::move(home_r).error();
    std::string home = last_line(home_r->output);
    if (home_r->exit_status != 0 || home.empty()) co_return Error("Failed to resolve remote home directory");
    log_event(LogLevel::Info, fmt::format("Uploading daemon binary ({} bytes, local: {}) to remote host (home={})...",
                                          bytes->size(), path.string(), home));

    auto mkdir_r = co_await conn.exec("mkdir -p " + shell_quote("~/.quorl/bin"));
    if (!mkdir_r) co_return std::move(mkdir_r).error();
    if (mkdir_r->exit_status != 0)
        co_return Error(fmt::format("Failed to create remote directory ~/{}: {}", ".quorl/bin", trim(mkdir_r->output)));

    std::string target = home + "/.quorl/bin/quorl-session-daemon";
    // The upload goes to a neighbour in the same directory, so the final mv is a rename within one
    // file system. An upload that breaks off leaves the installed binary as it was.
    std::string temp = target + ".new";
    // This moves the bytes out, so their size has to be logged before this point.
    if (auto up = co_await conn.upload(std::move(*bytes), temp); !up)
        co_return std::move(up).error().context(fmt::format("Failed to upload daemon binary to {}", temp));

    auto chmod_r = co_await conn.exec("chmod +x " + shell_quote(temp));
    if (!chmod_r) co_return std::move(chmod_r).error();
    if (chmod_r->exit_status != 0) co_return Error(fmt::format("chmod +x failed: {}", trim(chmod_r->output)));

    // Running the uploaded file on the host itself shows a wrong architecture or a missing shared
    // library while the old binary is still in place.
    auto verify = co_await conn.exec(shell_quote(temp) + " --version");
    if (!verify) co_return std::move(verify).error();
    std::string out = trim(verify->output);
    log_event(LogLevel::Info, fmt::format("Daemon verify: code={}, output={}", verify->exit_status, out));
    // Only a build that runs and names the expected version replaces the installed one.
    if (verify->exit_status != 0 || !contains_version(out)) {
        // The result is ignored because the failed verification is the error the caller needs,
        // whether or not the temporary file could be removed.
        auto cleanup = co_await conn.exec("rm -f " + shell_quote(temp));
        (void)cleanup;
        // Status 0 here means the binary ran but named another version; any other status means it
        // did not run properly, which gets the advice on architecture and libraries.
        if (verify->exit_status == 0)
            co_return Error(fmt::format("Uploaded daemon binary reports another version than {}:\n{}",
                                        kExpectedDaemonVersion, out));
        co_return Error(fmt::format(
            "Uploaded daemon binary but it failed to run on remote host (exit {}):\n{}\nArchitecture mismatch? "
            "Remote: {}, or missing shared libraries. Try: ssh <host> ldd {}",
            verify->exit_status, out, arch, shell_quote(target)));
    }

    auto mv = co_await conn.exec("mv -f " + shell_quote(temp) + " " + shell_quote(target));
    if (!mv) co_return std::move(mv).error();
    if (mv->exit_status != 0)
        co_return Error(fmt::format("Failed to move daemon binary into place: {}", trim(mv->output)));
    log_event(LogLevel::Info, "Daemon installed successfully on remote host");
    co_return quorl::Result<void>{};
}

asio::awaitable<quorl::Result<std::string>> find_remote_daemon_unlocked(SshConnection& conn,
                                                                       const DeployOptions& options) {
    auto arch_r = co_await conn.exec("uname -m");
    if (!arch_r) co_return std::move(arch_r).error();
    if (arch_r->exit_status != 0) co_return Error("Failed to detect remote architecture");
    std::string arch = last_line(arch_r->output);

    // The PATH is asked first, so a matching daemon installed by other means is used where it is
    // and nothing is uploaded.
    auto on_path = co_await conn.exec("command -v quorl-session-daemon 2>/dev/null");
    if (!on_path) co_return std::move(on_path).error();
    if (on_path->exit_status == 0 && !trim(on_path->output).empty()) {
        std::string p = last_line(on_path->output);
        if (co_await check_remote_version(conn, p)) co_return p;
        log_event(LogLevel::Info, "Daemon on PATH is outdated, upgrading...");
    }

    // An outdated daemon on the PATH is not touched; the copy at the fixed location is tried next.
    // This path keeps its ~/ for the remote shell and names the same file that
    // install_remote_daemon writes, so it is also the right answer after an install.
    std::string p = kRemoteDaemonPath;
    auto present = co_await conn.exec("test -x " + shell_quote(p));
    if (!present) co_return std::move(present).error();
    if (present->exit_status == 0 && co_await check_remote_version(conn, p)) co_return p;

    log_event(LogLevel::Info,
              fmt::format("Installing daemon v{} on remote host (arch: {})...", kExpectedDaemonVersion, arch));
    if (auto installed = co_await install_remote_daemon(conn, arch, options); !installed)
        co_return std::move(installed).error();
    co_return p;
}

asio::awaitable<quorl::Result<DaemonRef>> ensure_daemon_unlocked(SshConnection& conn, const DeployOptions& options) {
    auto path = co_await find_remote_daemon_unlocked(conn, options);
    if (!path) co_return std::move(path).error();
    DaemonRef ref{*path, versioned_socket()};
    // One command line serves as the health check both for a daemon found running and for one just
    // started.
    const std::string list = ref.cli("session list --json 2>&1");

    auto socket_test = co_await conn.exec("test -S " + shell_quote(ref.socket));
    if (!socket_test) co_return std::move(socket_test).error();
    // A socket file can outlive its daemon, so its presence counts only once the listing succeeds.
    if (socket_test->exit_status == 0) {
        auto answer = co_await conn.exec(list);
        if (!answer) co_return std::move(answer).error();
        if (answer->exit_status == 0) {
            log_event(LogLevel::Info,
                      fmt::format("Remote daemon v{} is healthy and responding", kExpectedDaemonVersion));
            co_return ref;
        }
        log_event(LogLevel::Warn, fmt::format("Versioned socket exists but not responding: {}. Cleaning up.",
                                              trim(answer->output)));
        // The dead socket has to go before the start: the wait loop below tests only for a socket
        // at this path and would report READY at once because of the old file.
        auto removed = co_await conn.exec("rm -f " + shell_quote(ref.socket));
        if (!removed) co_return std::move(removed).error();
    }

    log_event(LogLevel::Info, fmt::format("Starting daemon v{} on {}...", kExpectedDaemonVersion, ref.socket));
    auto dir = co_await conn.exec("mkdir -p " + shell_quote("~/.quorl"));
    if (!dir) co_return std::move(dir).error();
    const std::string log = versioned_log();
    // The daemon runs in the background with all three standard streams redirected, so it does not
    // hold the SSH channel open. The loop then looks for the socket up to five times, 0.5 s apart,
    // which gives the daemon about 2.5 s. The log is truncated at each start, so its tail belongs
    // to this attempt.
    const std::string start = fmt::format(
        "nohup {0} --socket {1} daemon > {2} 2>&1 < /dev/null &\n"
        "for i in 1 2 3 4 5; do sleep 0.5; test -S {1} && echo READY && exit 0; done; echo TIMEOUT; cat {2} "
        "2>/dev/null | tail -20",
        shell_quote(ref.path), shell_quote(ref.socket), shell_quote(log));
    auto started = co_await conn.exec(start);
    if (!started) co_return std::move(started).error();
    log_event(LogLevel::Info, fmt::format("Daemon start result: {}", trim(started->output)));

    // The printed word decides, because the exit status cannot: after a timeout the script ends
    // with tail, which normally returns 0 too.
    if (started->output.find("READY") != std::string::npos) {
        // The socket may exist before the daemon can serve requests, so READY alone is not taken
        // as success.
        auto answer = co_await conn.exec(list);
        if (!answer) co_return std::move(answer).error();
        if (answer->exit_status == 0) {
            log_event(LogLevel::Info, fmt::format("Remote daemon v{} started and verified", kExpectedDaemonVersion));
            co_return ref;
        }
        co_return Error(fmt::format("Daemon started but not responding to commands:\n{}", trim(answer->output)));
    }
    // Failing to fetch the log must not hide the start failure, so an error or an empty log only
    // changes the text of the message.
    auto tail = co_await conn.exec(fmt::format("cat {} 2>/dev/null | tail -30", shell_quote(log)));
    std::string text = tail ? trim(tail->output) : std::string();
    if (text.empty()) text = "(no log output)";
    co_return Error(fmt::format("Failed to start daemon v{} on remote host (socket never appeared).\nDaemon log:\n{}",
                                kExpectedDaemonVersion, text));
}

// The connection is taken as a shared_ptr by value, which keeps it alive across every suspension,
// the wait for the lock included. A caller that waited searches afresh and so finds what the
// earlier one installed.
asio::awaitable<quorl::Result<std::string>> DaemonDeployer::find_remote_daemon(std::shared_ptr<SshConnection> conn) {
    auto lock = endpoint_locks_.lock_for(conn->endpoint());
    auto held = co_await lock->scoped_lock();
    co_return co_await find_remote_daemon_unlocked(*conn, options_);
}

// One lock covers both finding and starting. The inner call is awaited here rather than handed
// back, so `held` lives until the daemon has answered or the attempt has failed.
asio::awaitable<quorl::Result<DaemonRef>> DaemonDeployer::ensure_daemon(std::shared_ptr<SshConnection> conn) {
    auto lock = endpoint_locks_.lock_for(conn->endpoint());
    auto held = co_await lock->scoped_lock();
    co_return co_await ensure_daemon_unlocked(*conn, options_);
}

}  // namespace quorl::app
