// The PTY layer: one login shell per session on its own pseudo-terminal.
//
// Invariants:
// - the shell's output goes out on the session's OutputChannel, one message
//   per read plus OSC 7 working-directory reports, in order; a report goes
//   only between whole sequences and UTF-8 characters (SequenceBoundary): at
//   a poll where the output so far ends at one, else at the last one in the
//   next read (which is then sent in two messages around it); a sequence
//   left open holds it four polls (2 s) at most, then it goes where the
//   output stands; `published` counts every byte; the reader waits
//   for room in the channel (a slow receiver slows the shell, as a real
//   terminal does) and never drops a chunk;
// - the channel closes once: when the shell is gone and its output has ended
//   (carrying its exit code, 128+n for a signal n, after on_exit has run), or
//   when the handle is torn down (carrying 0);
// - nothing here blocks an I/O thread: reads and writes of the master are
//   asynchronous, input is queued, and the kill's escalation wait is a timer;
// - every child is reaped as it exits (ChildReaper), so no zombie stays.
// Threads: the PTY work of one handle runs on its own strand of the daemon's
// io_context, except input and resizes, which run on the caller's thread
// under the handle's I/O mutex (no hop for a keystroke); channel senders and
// receivers may be on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <quorl/async/bounded_broadcast.hpp>
#include <quorl/base/error.hpp>

#include "history.hpp"

namespace quorl::daemon {

namespace asio = boost::asio;

using Chunk = std::shared_ptr<const Bytes>;

struct ChunkWeight {
    std::size_t operator()(const Chunk& c) const noexcept { return c->size(); }
};

// Reads a terminal (either side of a pseudo-terminal) that is non-blocking.
// After a read that took less than it could, the next one waits for the
// terminal to say it has more: a read that finds nothing first waits for the
// kernel's worker still handing the terminal its input, which would put a
// context switch on every keystroke's echo. A read of at least `drain_from`
// bytes goes on reading while more is there and room is left, so a flood
// comes out in large pieces. 0 bytes with no error: the end (EOF, or EIO
// once every holder of the other side is gone).
class TerminalReader {
public:
    TerminalReader(asio::posix::stream_descriptor& terminal, std::size_t drain_from)
        : terminal_(terminal), drain_from_(drain_from) {}
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> into);

private:
    asio::posix::stream_descriptor& terminal_;
    std::size_t drain_from_;
    bool wait_first_ = false;
};

// A session's output: a broadcast of chunks bounded in bytes. The PTY reader
// waits for room, so nothing is lost; its close code is the shell's exit code.
using OutputChannel = async::BoundedBroadcast<Chunk, ChunkWeight>;
using OutputReceiver = OutputChannel::Receiver;

inline constexpr std::size_t kOutputCapacity = 1 << 20;

// Bytes of shell output read so far by every PTY of the process (what the
// memory trimmer watches for bursts).
std::uint64_t traffic_bytes() noexcept;

// Reaps every child of the process as it exits and hands the status to whoever
// watches that pid. Must exist before the first fork.
class ChildReaper {
public:
    explicit ChildReaper(asio::any_io_executor ex);
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // The callback runs once, on an I/O thread, with the wait status. If the
    // child was already reaped it runs at once.
    void watch(pid_t pid, std::function<void(int status)> on_exit);
    // Reaps a child that never got to exec, waiting for it.
    void reap_blocking(pid_t pid);

private:
    void arm();
    void reap_all();

    asio::signal_set signals_;
    std::mutex mutex_;
    std::map<pid_t, std::function<void(int)>> watchers_;
    std::map<pid_t, int> unclaimed_;
};

// Exit code as a shell reports it: the exit status, or 128+n for signal n.
int exit_code_from_status(int status);

// Percent-encodes what must not reach a terminal raw inside an OSC 7 report:
// bytes 00-1F, 7F, '%' and the UTF-8 encodings of U+0080..U+009F.
std::string osc7_escape_path(std::string_view path);
// A host name safe to embed in a report: letters, digits, '.' and '-' only,
// else "localhost".
std::string osc7_safe_hostname(std::string_view host);
// ESC ] 7 ; file://HOST PATH BEL
Bytes osc7_report(std::string_view host, std::string_view path);


// The host name, or "localhost" when it cannot be read or is not UTF-8.
std::string get_hostname();
// The working directory of a process, from /proc/<pid>/cwd; nothing when it
// cannot be read or is not valid UTF-8.
std::optional<std::string> get_process_cwd(std::uint32_t pid);

// The two ends of a new pseudo-terminal, both close-on-exec.
struct PtyPair {
    int master = -1;
    int slave = -1;
};
// Opens a pair through the multiplexer device `ptmx` with the given window
// size. A failure names the step and the OS error, e.g.
// "grantpt: Permission denied (os error 13)"; nothing stays open.
Result<PtyPair> open_pty_pair(const char* ptmx, std::uint16_t cols, std::uint16_t rows);

// What the shell's environment is built from, so the rule is testable.
struct EnvInputs {
    std::vector<std::pair<std::string, std::string>> base;  // the daemon's environ
    std::optional<std::string> passwd_shell;                // used when base has no SHELL
    std::map<std::string, std::string> extra;               // the request's env
};
// The child's environment, in order, one NAME=VALUE per entry.
std::vector<std::string> build_child_environment(const EnvInputs& in);

struct SpawnRequest {
    std::string shell;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    async::BroadcastLimits output_limits{kOutputCapacity, std::chrono::seconds(30)};
};

class PtyHandle {
public:
    static constexpr std::size_t kReadChunk = 65536;
    static constexpr std::size_t kMaxQueuedInput = 16 * 1024 * 1024;

    // Starts the shell on a new PTY. Output is not read until start(), so
    // subscribers taken before it miss nothing. Called on any thread.
    static Result<std::unique_ptr<PtyHandle>> spawn(asio::io_context& io, ChildReaper& reaper,
                                                    const SpawnRequest& request);

    // Tears the shell down (SIGHUP, SIGKILL after about 200 ms if needed) in
    // the background and closes the channel.
    ~PtyHandle();
    PtyHandle(const PtyHandle&) = delete;
    PtyHandle& operator=(const PtyHandle&) = delete;

    // Starts the reader and the working-directory poller. `on_exit` runs on the
    // handle's strand once, with the shell's exit code, when it ends by itself.
    void start(std::function<void(int exit_code)> on_exit);

    std::optional<std::uint32_t> pid() const { return pid_; }
    const std::shared_ptr<OutputChannel>& output() const { return channel_; }
    // A receiver of the output, with how many bytes were sent before it: the
    // receiver gets exactly what follows them.
    asio::awaitable<std::pair<std::unique_ptr<OutputReceiver>, std::uint64_t>> subscribe_counted(
        asio::any_io_executor ex, std::function<void()> on_cut_off);

    // Writes input for the shell at once, on the caller's thread, and queues
    // what the terminal does not take yet; fails when the PTY is gone or the
    // queue is full. Never waits for the shell to read.
    asio::awaitable<Result<void>> write(Bytes data);
    Result<void> write_now(Bytes data);
    asio::awaitable<Result<void>> resize(std::uint16_t cols, std::uint16_t rows);
    // SIGHUP, then SIGKILL if the shell is still there after about 200 ms;
    // closes the PTY and the channel (exit code 0) whatever the outcome.
    asio::awaitable<Result<void>> kill();

    struct State;

private:
    explicit PtyHandle(std::shared_ptr<State> state, std::optional<std::uint32_t> pid);
    std::shared_ptr<State> state_;
    std::shared_ptr<OutputChannel> channel_;
    std::optional<std::uint32_t> pid_;
};

}  // namespace quorl::daemon
