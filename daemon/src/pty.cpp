#include "pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging.hpp"
#include "sequence_boundary.hpp"
#include "quorl/base/spawn.hpp"
#include "quorl/base/system.hpp"
#include "quorl/base/text.hpp"

extern char** environ;

namespace quorl::daemon {

using namespace std::chrono_literals;
using boost::system::error_code;

namespace {
std::atomic<std::uint64_t> g_traffic{0};
// How many cwd polls a report waits for the output to reach a boundary.
constexpr int kReportWaitTicks = 4;
// How long small output waits before the deferred consumers (the
// transcript) hear of it: a burst of keystrokes' echoes wakes them once.
constexpr auto kDeferredWake = std::chrono::milliseconds(20);
// A read this large finds a flood: read on into the same chunk. A read holds
// at most the line discipline's 4 KiB, so an echo or a prompt stays below.
constexpr std::size_t kDrainFrom = 512;
}  // namespace

std::uint64_t traffic_bytes() noexcept { return g_traffic.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- reaper

ChildReaper::ChildReaper(asio::any_io_executor ex) : signals_(ex, SIGCHLD) { arm(); }

void ChildReaper::arm() {
    signals_.async_wait([this](const error_code& ec, int) {
        if (ec) return;
        reap_all();
        arm();
    });
}

void ChildReaper::reap_all() {
    for (;;) {
        std::function<void(int)> callback;
        int status = 0;
        {
            std::lock_guard lock(mutex_);
            pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            auto it = watchers_.find(pid);
            if (it == watchers_.end()) {
                unclaimed_[pid] = status;
                continue;
            }
            callback = std::move(it->second);
            watchers_.erase(it);
        }
        callback(status);
    }
}

void ChildReaper::watch(pid_t pid, std::function<void(int)> on_exit) {
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = unclaimed_.find(pid);
        if (it == unclaimed_.end()) {
            watchers_[pid] = std::move(on_exit);
            return;
        }
        status = it->second;
        unclaimed_.erase(it);
    }
    on_exit(status);
}

void ChildReaper::reap_blocking(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (unclaimed_.erase(pid)) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int exit_code_from_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

// ---------------------------------------------------------------- pure helpers

std::string osc7_escape_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    auto put = [&](unsigned char b) {
        out.push_back('%');
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto b = static_cast<unsigned char>(path[i]);
        if (b < 0x20 || b == 0x7F || b == '%') {
            put(b);
        } else if (b == 0xC2 && i + 1 < path.size() &&
                   static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8 would be read by terminals as ST, CSI, ...
            put(b);
            put(static_cast<unsigned char>(path[++i]));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

std::string osc7_safe_hostname(std::string_view host) {
    if (host.empty()) return "localhost";
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        if (!ok) return "localhost";
    }
    return std::string(host);
}

Bytes osc7_report(std::string_view host, std::string_view path) {
    std::string s = "\x1b]7;file://";
    s += osc7_safe_hostname(host);
    s += osc7_escape_path(path);
    s += '\x07';
    return Bytes(s.begin(), s.end());
}

std::string get_hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf) != 0) return "localhost";
    std::string name(buf, strnlen(buf, sizeof buf));
    if (!is_utf8(name)) return "localhost";
    return name;
}

std::optional<std::string> get_process_cwd(std::uint32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    constexpr std::string_view deleted = " (deleted)";
    if (buf.size() > deleted.size() && buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    if (!is_utf8(buf)) return std::nullopt;
    return buf;
}

std::vector<std::string> build_child_environment(const EnvInputs& in) {
    std::vector<std::pair<std::string, std::string>> env = in.base;
    auto find = [&](std::string_view name) -> std::pair<std::string, std::string>* {
        for (auto& e : env)
            if (e.first == name) return &e;
        return nullptr;
    };
    auto set = [&](const std::string& name, std::string value) {
        if (auto* e = find(name)) e->second = std::move(value);
        else env.emplace_back(name, std::move(value));
    };
    auto daemon_value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& e : in.base)
            if (e.first == name && is_utf8(e.second)) return e.second;
        return std::nullopt;
    };

    if (!find("SHELL")) {
        const auto& pw = in.passwd_shell;
        set("SHELL", pw && !pw->empty() ? *pw : "/bin/sh");
    }
    set("TERM", "xterm-256color");
    set("COLORTERM", "truecolor");
    set("LANG", daemon_value("LANG").value_or("en_US.UTF-8"));
    auto home = daemon_value("HOME");
    if (home) set("HOME", *home);
    if (auto user = daemon_value("USER")) set("USER", *user);
    std::string path;
    auto add = [&](const std::string& part) {
        if (!path.empty()) path += ':';
        path += part;
    };
    bool any = false;
    if (home && !home->empty()) {
        add(*home + "/.local/bin");
        add(*home + "/bin");
        any = true;
    }
    if (auto daemon_path = daemon_value("PATH")) {
        if (any) path += ':';
        path += *daemon_path;
    }
    set("PATH", path);
    for (const auto& [k, v] : in.extra) set(k, v);

    std::vector<std::string> out;
    out.reserve(env.size());
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// ---------------------------------------------------------------- PTY pair

namespace {

Error step_error(std::string_view step, int err) { return Error(std::string(step) + ": " + os_error_text(err)); }

}  // namespace

Result<PtyPair> open_pty_pair(const char* ptmx, std::uint16_t cols, std::uint16_t rows) {
    // The steps of openpty(3), each named when it fails: a bare "failed" is
    // no help in a chroot or container with an odd /dev.
    const int master = ::open(ptmx, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return step_error(std::string("open ") + ptmx, errno);
    auto fail = [master](std::string_view step, int err) {
        ::close(master);
        return step_error(step, err);
    };
    if (::grantpt(master) != 0) return fail("grantpt", errno);
    if (::unlockpt(master) != 0) return fail("unlockpt", errno);
    // The peer through the master itself, so it is the right devpts instance;
    // by its path on kernels before 4.13.
    int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        if (errno != EINVAL && errno != ENOTTY) return fail("TIOCGPTPEER", errno);
        char name[128];
        if (int err = ::ptsname_r(master, name, sizeof name); err != 0) return fail("ptsname", err);
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return fail(std::string("open ") + name, errno);
    }
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(slave, TIOCSWINSZ, &ws) != 0) {
        const int err = errno;
        ::close(slave);
        return fail("TIOCSWINSZ", err);
    }
    return PtyPair{master, slave};
}

// ---------------------------------------------------------------- handle

struct PtyHandle::State : std::enable_shared_from_this<State> {
    State(asio::io_context& io, int master_fd, pid_t child, async::BroadcastLimits limits)
        : strand(asio::make_strand(io)), stream(strand, master_fd), poll_timer(strand), deferred_timer(strand),
          channel(std::make_shared<OutputChannel>(limits)), pid(child) {}

    ~State() {
        // Last resort: never leave a running shell behind an unreachable handle.
        if (!reaped && !signalled_kill) ::kill(pid, SIGKILL);
    }

    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor stream;
    asio::steady_timer poll_timer;
    asio::steady_timer deferred_timer;
    std::shared_ptr<OutputChannel> channel;
    pid_t pid;

    // Everything below is touched on the strand only.
    std::uint64_t published = 0;  // bytes of output queued on the channel so far
    SequenceBoundary boundary;    // where the bytes published so far leave a terminal
    Chunk pending_report;         // a working-directory report waiting for a boundary
    int report_waits = 0;         // ticks it has waited
    bool deferred_armed = false;  // deferred_timer will wake the deferred consumers
    bool started = false;
    bool reaped = false;
    int wait_status = 0;
    bool eof = false;
    bool finished = false;  // PTY closed and channel closed
    bool signalled_kill = false;
    bool killing = false;
    std::function<void(int)> on_exit;

    // Input and resizes are carried out on the caller's thread, without a hop
    // to the strand, under this mutex, which the strand also takes to close
    // the descriptor; the write loop only drains what a write could not finish.
    std::mutex io_mutex;
    bool io_closed = false;  // under io_mutex
    std::deque<Bytes> input;  // under io_mutex
    std::size_t queued = 0;   // under io_mutex
    bool writing = false;     // under io_mutex: the write loop runs

    void close_pty(int exit_code) {
        finished = true;
        error_code ignored;
        poll_timer.cancel();
        {
            std::lock_guard lock(io_mutex);
            io_closed = true;
            input.clear();
            queued = 0;
            stream.close(ignored);
        }
        channel->close(exit_code);
    }

    void maybe_finish_natural() {
        // A kill in progress closes with 0 itself, whatever the signal did.
        if (finished || killing || !eof || !reaped) return;
        int code = exit_code_from_status(wait_status);
        // The record says "exited" before anyone hears of the end.
        if (on_exit) on_exit(code);
        close_pty(code);
    }

    void on_reaped(int status) {
        reaped = true;
        wait_status = status;
        maybe_finish_natural();
    }

    static asio::awaitable<std::pair<std::unique_ptr<OutputReceiver>, std::uint64_t>> subscribe_counted(
        std::shared_ptr<State> self, asio::any_io_executor ex, std::function<void()> on_cut_off) {
        auto rx = OutputChannel::subscribe(self->channel, std::move(ex), std::move(on_cut_off));
        co_return std::pair{std::move(rx), self->published};
    }

    // `self` keeps the state alive for the coroutine: a coroutine starts
    // later than it is created, after the caller may have dropped its handle.
    asio::awaitable<void> read_loop(std::shared_ptr<State> self) {
        (void)self;
        std::array<std::uint8_t, kReadChunk> buf;
        // Under a flood, one message of many small reads; an echo costs no
        // read that finds nothing.
        TerminalReader reader(stream, kDrainFrom);
        for (;;) {
            auto [ec, n] = co_await reader.read_some(buf);
            if (finished) co_return;
            if (ec || n == 0) {
                if (ec) pty_log().debug("PTY read error (normal on exit): {}", ec.message());
                eof = true;
                maybe_finish_natural();
                co_return;
            }
            g_traffic.fetch_add(n, std::memory_order_relaxed);
            // `boundary` stays where the bytes queued so far leave it, since
            // the poller may look while a send waits.
            SequenceBoundary after = boundary;
            const std::size_t whole = after.feed({buf.data(), n});
            // A report waiting goes in at the chunk's last boundary, cutting
            // it in two: writes merged into one read may never end at one.
            const std::size_t cut = pending_report && whole > 0 ? whole : n;
            auto piece = [&](std::size_t from, std::size_t to) {
                return std::make_shared<const Bytes>(buf.begin() + static_cast<std::ptrdiff_t>(from),
                                                     buf.begin() + static_cast<std::ptrdiff_t>(to));
            };
            // Waits while the channel is full: the shell then blocks on its
            // terminal, as it would behind a slow real one.
            co_await channel->send(piece(0, cut));
            published += cut;
            if (finished) co_return;
            if (cut < n) {
                boundary = SequenceBoundary{};  // the cut is a boundary
                if (pending_report) publish_report();
                co_await channel->send(piece(cut, n));
                published += n - cut;
                if (finished) co_return;
            }
            boundary = after;  // a report at a boundary changes nothing after it
            if (pending_report && boundary.at_boundary()) publish_report();
            // Once all of this read is queued: a wake armed after the first
            // piece could fire while the second waits for room, and leave it.
            wake_deferred_soon();
        }
    }

    // Queues the pending report at once, where the output stands now: a
    // send's wait for room would let a chunk of output in between. True when
    // the channel is now full (wait for room before the next).
    bool publish_report() {
        const Chunk report = std::move(pending_report);
        pending_report.reset();
        report_waits = 0;
        const bool full = channel->publish(report);
        published += report->size();
        wake_deferred_soon();
        boundary.feed(*report);  // a whole OSC: ground again, also after an open sequence
        return full;
    }

    // Arms the deferred consumers' wake-up, from a handler queued behind the
    // clients' (so not even the timer's arming delays an echo).
    void wake_deferred_soon() {
        if (deferred_armed) return;
        deferred_armed = true;
        asio::post(strand, [self = shared_from_this()] {
            self->deferred_timer.expires_after(kDeferredWake);
            self->deferred_timer.async_wait([self](error_code) {
                self->deferred_armed = false;
                self->channel->wake_deferred();
            });
        });
    }

    asio::awaitable<void> poll_cwd(std::shared_ptr<State> self) {
        (void)self;
        const std::string host = osc7_safe_hostname(get_hostname());
        std::optional<std::string> last;
        for (;;) {
            poll_timer.expires_after(500ms);
            auto [ec] = co_await poll_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || finished || reaped) co_return;
            auto cwd = get_process_cwd(static_cast<std::uint32_t>(pid));
            if (!cwd) co_return;
            if (cwd != last) {
                last = cwd;
                if (channel->receiver_count() == 0) co_return;
                // A newer directory replaces a report still waiting.
                pending_report = std::make_shared<const Bytes>(osc7_report(host, *cwd));
            }
            if (!pending_report) continue;
            // Mid-sequence, the reader sends it after the first chunk that
            // ends at a boundary. A sequence left open (a program stopped
            // half-way, binary output) holds it kReportWaitTicks at most; its
            // ESC then breaks that sequence off, as any terminal does.
            if (!boundary.at_boundary() && report_waits++ < kReportWaitTicks) continue;
            if (publish_report()) co_await channel->wait_for_room();
        }
    }

    asio::awaitable<void> write_loop(std::shared_ptr<State> self) {
        (void)self;
        for (;;) {
            Bytes front;
            {
                std::lock_guard lock(io_mutex);
                if (input.empty() || io_closed) {
                    writing = false;
                    co_return;
                }
                front = std::move(input.front());
                input.pop_front();
            }
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(front),
                                                      asio::as_tuple(asio::use_awaitable));
            std::lock_guard lock(io_mutex);
            queued -= std::min(queued, front.size());
            if (ec) {
                if (!io_closed) pty_log().debug("PTY write error: {}", ec.message());
                input.clear();
                queued = 0;
                writing = false;
                co_return;
            }
        }
    }

    // SIGHUP, up to four 50 ms checks, then SIGKILL; the PTY is closed after.
    asio::awaitable<Result<void>> terminate(std::shared_ptr<State> self) {
        (void)self;
        Result<void> result;
        killing = true;
        if (!reaped && !signalled_kill) {
            if (::kill(pid, SIGHUP) != 0) {
                result = Error(errno_text(errno)).context("Failed to kill PTY child");
            } else {
                asio::steady_timer timer(strand);
                for (int i = 0; i < 4 && !reaped; ++i) {
                    timer.expires_after(50ms);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
            }
            if (!reaped) ::kill(pid, SIGKILL);
            signalled_kill = true;
        }
        if (!finished) close_pty(0);
        co_return result;
    }
};

PtyHandle::PtyHandle(std::shared_ptr<State> state, std::optional<std::uint32_t> pid)
    : state_(std::move(state)), channel_(state_->channel), pid_(pid) {}

PtyHandle::~PtyHandle() {
    auto s = state_;
    asio::co_spawn(s->strand, s->terminate(s), asio::detached);
}

void PtyHandle::start(std::function<void(int)> on_exit) {
    auto s = state_;
    asio::dispatch(s->strand, [s, on_exit = std::move(on_exit)]() mutable {
        if (s->started || s->finished) return;
        s->started = true;
        s->on_exit = std::move(on_exit);
        asio::co_spawn(s->strand, s->read_loop(s), asio::detached);
        asio::co_spawn(s->strand, s->poll_cwd(s), asio::detached);
    });
}

// Coroutines below take their state as parameters, not lambda captures:
// parameters are owned by the coroutine frame.
namespace {

}  // namespace

asio::awaitable<Result<void>> PtyHandle::write(Bytes data) {
    co_return write_now(std::move(data));
}

Result<void> PtyHandle::write_now(Bytes data) {
    if (data.empty()) return {};
    auto& s = *state_;
    std::unique_lock lock(s.io_mutex);
    if (s.io_closed) return Error("the terminal is closed").context("Failed to write to PTY");
    if (s.queued + data.size() > kMaxQueuedInput)
        return Error("input queue is full").context("Failed to write to PTY");
    std::size_t done = 0;
    if (!s.writing) {
        // Nothing queued ahead of it: straight into the terminal, as far as it takes.
        while (done < data.size()) {
            const ssize_t w = ::write(s.stream.native_handle(), data.data() + done, data.size() - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return Error(errno_text(errno)).context("Failed to write to PTY");
            } else {
                break;
            }
        }
        if (done == data.size()) return {};
    }
    if (done > 0) data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done));
    s.queued += data.size();
    s.input.push_back(std::move(data));
    if (!s.writing) {
        s.writing = true;
        lock.unlock();  // the loop may start right here, and takes the mutex itself
        asio::co_spawn(s.strand, s.write_loop(state_), asio::detached);
    }
    return {};
}

asio::awaitable<Result<void>> PtyHandle::resize(std::uint16_t cols, std::uint16_t rows) {
    auto& s = *state_;
    std::lock_guard lock(s.io_mutex);
    if (s.io_closed) co_return Error("the terminal is closed").context("Failed to resize PTY");
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(s.stream.native_handle(), TIOCSWINSZ, &ws) != 0)
        co_return Error(errno_text(errno)).context("Failed to resize PTY");
    co_return Result<void>{};
}

asio::awaitable<std::pair<std::unique_ptr<OutputReceiver>, std::uint64_t>> PtyHandle::subscribe_counted(
    asio::any_io_executor ex, std::function<void()> on_cut_off) {
    // On the strand, between two sends: every byte counted is queued before
    // the receiver exists, every later one reaches it.
    co_return co_await asio::co_spawn(state_->strand,
                                      State::subscribe_counted(state_, std::move(ex), std::move(on_cut_off)),
                                      asio::use_awaitable);
}

asio::awaitable<Result<void>> PtyHandle::kill() {
    co_return co_await asio::co_spawn(state_->strand, state_->terminate(state_), asio::use_awaitable);
}

namespace {

std::optional<std::string> passwd_field(bool shell) { return shell ? passwd_shell() : passwd_home(); }

bool is_directory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return std::nullopt;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Error spawn_error(std::string reason) {
    return Error(std::move(reason)).context("Failed to spawn shell process");
}

}  // namespace

Result<std::unique_ptr<PtyHandle>> PtyHandle::spawn(asio::io_context& io, ChildReaper& reaper,
                                                    const SpawnRequest& req) {
    // Everything the child needs is built here: after fork only
    // async-signal-safe calls are allowed.
    if (has_nul(req.shell)) return spawn_error("shell contains a NUL byte");
    if (req.cwd && has_nul(*req.cwd)) return spawn_error("working directory contains a NUL byte");
    for (const auto& [k, v] : req.env) {
        if (k.empty() || k.find('=') != std::string::npos || has_nul(k))
            return spawn_error("invalid environment variable name");
        if (has_nul(v)) return spawn_error("environment value contains a NUL byte");
    }
    if (req.shell.empty()) return spawn_error("no shell given");

    EnvInputs inputs;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        inputs.base.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    inputs.passwd_shell = passwd_field(true);
    inputs.extra = req.env;
    const std::vector<std::string> env = build_child_environment(inputs);

    std::optional<std::string> workdir;
    if (req.cwd && is_directory(*req.cwd)) workdir = req.cwd;
    if (!workdir) {
        auto home = env_value(env, "HOME");
        if (home && !home->empty() && is_directory(*home)) workdir = home;
        else if (auto pw = passwd_field(false); pw && is_directory(*pw)) workdir = pw;
    }

    std::string program;
    if (req.shell.find('/') != std::string::npos) {
        program = req.shell.front() == '/' || !workdir ? req.shell : *workdir + "/" + req.shell;
        if (!is_executable_file(program)) return spawn_error("No such file or directory: " + req.shell);
    } else {
        auto found = find_in_path(req.shell, env_value(env, "PATH").value_or(""));
        if (!found) return spawn_error("No such file or directory: " + req.shell);
        program = found->string();
    }

    std::vector<char*> argv = {const_cast<char*>(req.shell.c_str()), const_cast<char*>("-l"), nullptr};
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    auto pair = open_pty_pair("/dev/ptmx", req.cols, req.rows);
    if (!pair) return std::move(pair).error().context("Failed to open PTY pair");
    const int master = pair->master, slave = pair->slave;
    struct termios tio {};
    if (::tcgetattr(slave, &tio) == 0) {
        tio.c_iflag |= IUTF8;
        ::tcsetattr(slave, TCSANOW, &tio);
    }

    const char* chdir_to = workdir ? workdir->c_str() : nullptr;
    // Runs in the child after fork: async-signal-safe calls only.
    auto setup = [&]() -> int {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir_to && ::chdir(chdir_to) != 0) {
        }
        return 0;
    };
    const Spawned spawned = spawn_with_report({program.c_str(), argv.data(), envp.data()}, setup);
    ::close(slave);
    if (spawned.error != 0) {
        // exec failed: the child has exited or is about to; take it back now.
        if (spawned.pid > 0) reaper.reap_blocking(spawned.pid);
        ::close(master);
        return spawn_error(step_error(spawned.pid > 0 ? "exec " + program : std::string("fork"), spawned.error).message());
    }
    const pid_t pid = spawned.pid;

    // Writes from any thread must never block one.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    auto state = std::make_shared<State>(io, master, pid, req.output_limits);
    std::weak_ptr<State> weak = state;
    reaper.watch(pid, [weak](int status) {
        if (auto s = weak.lock()) asio::post(s->strand, [s, status] { s->on_reaped(status); });
    });
    return std::unique_ptr<PtyHandle>(new PtyHandle(std::move(state), static_cast<std::uint32_t>(pid)));
}

asio::awaitable<std::tuple<error_code, std::size_t>> TerminalReader::read_some(std::span<std::uint8_t> into) {
    std::size_t n = 0;
    for (;;) {
        if (wait_first_) {
            auto [ec] = co_await terminal_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::tuple{ec, std::size_t{0}};
            wait_first_ = false;
        }
        const ssize_t got = ::read(terminal_.native_handle(), into.data() + n, into.size() - n);
        if (got > 0) {
            n += static_cast<std::size_t>(got);
            if (n == into.size()) co_return std::tuple{error_code{}, n};
            // Short: the terminal held no more at this moment.
            if (n < drain_from_) {
                wait_first_ = true;
                co_return std::tuple{error_code{}, n};
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_first_ = true;
            if (n > 0) co_return std::tuple{error_code{}, n};
            continue;
        }
        // The end (0, or EIO once the other side is gone) comes with the
        // next read when bytes came first.
        if (n > 0) co_return std::tuple{error_code{}, n};
        if (got == 0 || errno == EIO) co_return std::tuple{error_code{}, std::size_t{0}};
        co_return std::tuple{error_code(errno, boost::system::system_category()), std::size_t{0}};
    }
}

}  // namespace quorl::daemon
