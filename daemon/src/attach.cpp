// `session attach`: replay the history, then copy standard input into the
// session and its output to standard output until the session ends, the
// daemon closes the stream or standard output goes away.
//
// Standard input is read with blocking reads on a thread of its own, so a
// file or pipe works as well as a terminal; the main thread owns the socket's
// receiving side and standard output. Nothing but session bytes is ever
// written to standard output here, unless standard input is a terminal: then
// the attach is interactive (terminal_mode.hpp) and the replayed history
// passes through the replay filter (replay_filter.hpp).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "client.hpp"
#include "quorl/protocol/event.hpp"
#include "replay_filter.hpp"
#include "terminal_mode.hpp"

namespace quorl::cli {

using protocol::Event;
using protocol::Frame;
using protocol::FrameKind;
using protocol::Request;
using protocol::Response;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kInputChunk = 8192;
// Frame ids of what the attach sends; the daemon answers with the same id,
// so replies to input are told apart from replies to window sizes.
constexpr std::uint32_t kInputFrameId = 0;
constexpr std::uint32_t kResizeFrameId = 2;
// After piped input ends, the session's answer to it is still shown: the
// attach waits until the daemon has taken every input frame and the output
// has been quiet for a moment, but never longer than the cap.
constexpr auto kQuietAfterInput = std::chrono::milliseconds(200);
constexpr auto kLingerCap = std::chrono::seconds(2);

struct StreamState {
    std::atomic<std::uint64_t> replies{0};  // responses to our input frames
    std::atomic<Clock::rep> last_output{0};
    std::vector<std::uint8_t> out;  // output thread only: the bytes of one Output event
};

// The input side: one SessionWrite frame (id 0) per read, nothing coalesced.
// From a terminal, the detach key ends it: what came before the key is
// still sent, the rest is not.
void pump_input(DaemonConnection* conn, protocol::Uuid id, StreamState* state, bool detach_key) {
    std::vector<std::uint8_t> buf(kInputChunk);
    std::uint64_t sent = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) break;
        auto end = buf.begin() + n;
        auto key = detach_key ? std::find(buf.begin(), end, kDetachKey) : end;
        if (key != buf.begin()) {
            std::vector<std::uint8_t> data(buf.begin(), key);
            if (!conn->send(kInputFrameId, Request(Request::SessionWrite{id, std::move(data)}))) {
                conn->shutdown_write();
                return;
            }
            ++sent;
        }
        if (key != end) {
            TerminalMode::request_detach();
            return;
        }
    }

    if (sent > 0) {
        const auto start = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            if (now - start >= kLingerCap) break;
            if (state->replies.load() >= sent) {
                auto last = Clock::time_point(Clock::duration(state->last_output.load()));
                if (now - std::max(last, start) >= kQuietAfterInput) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The daemon answers the end of our stream by closing the connection,
    // which ends the output loop with status 0.
    conn->shutdown_write();
}

enum class Step { Continue, Exit, SessionEnded };

// Handles one frame of the streaming phase; sets code when the attach ends.
Step on_frame(const Frame& frame, StreamState& state, int& code) {
    if (frame.kind == FrameKind::Response) {
        // Written (or an error) for an input frame, Resized for a window
        // size: never shown.
        if (frame.id == kInputFrameId) state.replies.fetch_add(1);
        return Step::Continue;
    }
    // Output goes straight into one reused buffer; anything else takes the
    // general decoder.
    state.out.clear();
    std::span<const std::uint8_t> bytes;
    std::optional<Event> event;
    if (protocol::append_output_data(frame.payload, state.out)) {
        bytes = state.out;
    } else {
        auto decoded = protocol::decode_event(frame.payload);
        if (!decoded) return Step::Continue;
        event = std::move(*decoded);
        if (auto* exited = event->get_if<Event::SessionExited>()) {
            code = exited->exit_code;
            return Step::SessionEnded;
        }
        auto* out = event->get_if<Event::Output>();
        if (!out) return Step::Continue;
        bytes = out->data;
    }
    state.last_output.store(Clock::now().time_since_epoch().count());
    if (!write_all(STDOUT_FILENO, bytes)) {
        code = 0;  // standard output is gone: the reader has finished
        return Step::Exit;
    }
    return Step::Continue;
}

void send_window_size(DaemonConnection& conn, const protocol::Uuid& id, const TerminalMode& terminal) {
    // A failed send shows up on the receiving side as the stream ending.
    if (auto size = terminal.size())
        conn.send(kResizeFrameId, Request(Request::SessionResize{id, size->cols, size->rows}));
}

struct StreamEnd {
    int code = 0;
    bool detached = false;
    bool session_ended = false;
};

// The output side on the calling thread; terminal, when the attach is
// interactive, adds window sizes and the detach key.
Result<StreamEnd> stream_output(DaemonConnection& conn, StreamState& state, const protocol::Uuid& id,
                                TerminalMode* terminal) {
    int code = 0;
    for (;;) {
        while (auto next = conn.next_buffered()) {
            if (!*next) return next->error().to_error();
            const Step step = on_frame(**next, state, code);
            if (step != Step::Continue) return StreamEnd{code, false, step == Step::SessionEnded};
        }
        // Wait for the daemon, and notice a closed standard output even while
        // the session is quiet (a pipe's reader leaving shows as POLLERR).
        pollfd fds[3] = {{conn.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}, {-1, POLLIN, 0}};
        if (terminal) fds[2].fd = terminal->events_fd();
        int rc = ::poll(fds, 3, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return StreamEnd{};
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) return StreamEnd{};
        if (fds[2].revents != 0) {
            while (auto event = terminal->next_event()) {
                if (*event == TerminalMode::Event::Detach) return StreamEnd{0, true};
                send_window_size(conn, id, *terminal);
            }
        }
        if (fds[0].revents == 0) continue;
        auto n = conn.fill();
        if (!n || *n == 0) return StreamEnd{};  // the daemon closed the stream, or it failed
    }
}

}  // namespace

Result<int> run_attach(const Attach& action, const std::filesystem::path& socket_path) {
    auto ref = parse_session_ref(action.id);
    if (!ref) return ref.error();
    auto conn = connect_daemon(socket_path);
    if (!conn) return conn.error();
    auto id = resolve_session(*conn, *ref);
    if (!id) return id.error();

    if (auto sent = conn->send(1, Request(Request::SessionAttach{*id, action.history_bytes})); !sent) {
        return sent.error();
    }

    // Output events before the reply are the history, written as one block.
    // From a terminal, queries in it are removed: the terminal would answer
    // them into the session as if typed.
    const bool interactive = ::isatty(STDIN_FILENO) == 1;
    ReplayFilter filter;
    std::vector<std::uint8_t> history;
    std::optional<Response> reply;
    while (!reply) {
        auto frame = conn->read_frame();
        if (!frame) return frame.error();
        if (!*frame) return Error("Connection closed by daemon");
        if ((*frame)->kind == FrameKind::Response) {
            auto decoded = protocol::decode_response((*frame)->payload);
            if (!decoded) return decoded.error();
            reply = std::move(*decoded);
        } else if (!interactive && protocol::append_output_data((*frame)->payload, history)) {
            // history straight into its buffer
        } else if (auto event = protocol::decode_event((*frame)->payload)) {
            if (auto* out = event->get_if<Event::Output>()) {
                if (interactive) filter.feed(out->data, history);
                else history.insert(history.end(), out->data.begin(), out->data.end());
            }
        }
    }
    if (auto* e = reply->get_if<Response::Error>()) return Error("Attach failed: " + e->error.display());
    if (!reply->is<Response::SessionAttached>()) return Error("Unexpected response");
    filter.finish(history);

    std::unique_ptr<TerminalMode> terminal = interactive ? TerminalMode::take_over() : nullptr;
    if (terminal) send_window_size(*conn, *id, *terminal);

    Result<StreamEnd> end = StreamEnd{};
    if (history.empty() || write_all(STDOUT_FILENO, history)) {
        StreamState state;
        std::thread input(pump_input, &*conn, *id, &state, terminal != nullptr);
        input.detach();  // may sit in a blocking read of standard input; the process ends around it
        end = stream_output(*conn, state, *id, terminal.get());
    }
    // Otherwise nobody reads our output any more: status 0.
    // The terminal says why the attach ends where that is not plain.
    if (terminal) {
        std::string note;
        if (end && end->detached) note = TerminalMode::detached_note();
        else if (end && end->session_ended) note = TerminalMode::ended_note(end->code);
        terminal->restore(note);
    }
    int code = 0;
    if (!end) {
        std::fprintf(stderr, "Error: %s\n", end.error().message().c_str());
        code = 1;
    } else {
        code = end->code;
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quorl::cli
