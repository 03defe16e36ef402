/*
 * Carries output from a session's SSH channel to its views. run_relay reads the channel and calls
 * publish_output for each chunk, then publish_exit or publish_lost once at the end. A view joins
 * through attach, which shares a mutex with the publishing calls, so it sees either the kept
 * output and a live receiver or the recorded end.
 */
#include "remote/remote_session.hpp"

#include "registry/orchestrator.hpp"

#include <quorl/protocol/event.hpp>

namespace quorl::app {

namespace asio = boost::asio;
using quorl::protocol::Event;

void append_bounded(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes, std::size_t limit) {
    // A chunk this large replaces the whole buffer. It also keeps the erase below in range, which
    // would otherwise be asked to remove more than the buffer holds.
    if (bytes.size() >= limit) {
        buffer.assign(bytes.end() - static_cast<std::ptrdiff_t>(limit), bytes.end());
        return;
    }
    const std::size_t total = buffer.size() + bytes.size();
    // With a limit of 10, 8 bytes kept and 5 arriving, the total is 13, so the oldest 3 go and 5 +
    // 5 = 10 remain.
    if (total > limit) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total - limit));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

RemoteSession::RemoteSession(Uuid id_, Uuid remote_id_, std::string name_, std::string host_id_, DaemonRef daemon_,
                             std::shared_ptr<SshConnection> connection_, std::shared_ptr<InteractiveChannel> channel_)
    : id(id_),
      remote_id(remote_id_),
      name(std::move(name_)),
      host_id(std::move(host_id_)),
      daemon(std::move(daemon_)),
      connection(std::move(connection_)),
      channel(std::move(channel_)) {}

RemoteSession::Attach RemoteSession::attach(asio::any_io_executor ex) {
    Attach out;
    std::lock_guard lock(mu_);
    attached_ = true;
    // Only the first attach can receive kept output: attached_ is never reset, so publish_output
    // stops filling the buffer.
    out.pending = std::exchange(pending_, {});
    out.lost = lost_;
    if (ended_) out.ended = ended_;
    else out.receiver = events_.subscribe(std::move(ex));
    return out;
}

bool RemoteSession::publish_output(std::vector<std::uint8_t> bytes) {
    auto event = std::make_shared<const Event>(Event::Output{id, std::move(bytes)});
    std::lock_guard lock(mu_);
    if (!attached_) {
        // The bytes were moved into the event, so the kept copy is taken from there.
        append_bounded(pending_, event->get_if<Event::Output>()->data, kPendingLimit);
    }
    return events_.publish(event);
}

void RemoteSession::publish_exit(std::int32_t code) {
    auto event = std::make_shared<const Event>(Event::SessionExited{id, code});
    std::lock_guard lock(mu_);
    ended_ = code;
    // The exit never waits for room: it is the last event.
    (void)events_.publish(event);
}

void RemoteSession::publish_lost() {
    auto event = std::make_shared<const Event>(Event::SessionExited{id, 0});
    std::lock_guard lock(mu_);
    lost_ = true;
    ended_ = 0;
    (void)events_.publish(event);
}

bool RemoteSession::lost() const {
    std::lock_guard lock(mu_);
    return lost_;
}

std::optional<std::int32_t> RemoteSession::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

std::size_t RemoteSession::pending_bytes() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

asio::awaitable<void> run_relay(std::shared_ptr<RemoteSession> session,
                                std::shared_ptr<OrchestratorState> orchestrator) {
    // OpenSSH sends end of file and the exit status in either order, and
    // output may still follow the status: read until both came (or the
    // stream ends), relaying every byte. A stream that ends without a status
    // is a lost connection, not an exit: the session may still run on the host.
    std::int32_t code = 0;
    bool eof = false, status = false;
    while (!(eof && status)) {
        auto event = co_await session->channel->read();
        if (!event) break;
        if (event->kind == ChannelEvent::Kind::ExitStatus) {
            code = event->exit_status;
            status = true;
            continue;
        }
        if (event->kind == ChannelEvent::Kind::Eof) {
            eof = true;
            continue;
        }
        std::vector<std::uint8_t> bytes(event->bytes.begin(), event->bytes.end());
        // The orchestrator is served first because the next call moves the bytes away.
        if (orchestrator) orchestrator->push_output(session->id, bytes);
        // publish_output has released the session's mutex by now, so other views can attach while
        // the relay waits.
        if (session->publish_output(std::move(bytes))) co_await session->wait_for_room();
    }
    // A status without an end of file still counts as an exit; an end of file alone does not.
    if (status) session->publish_exit(code);
    else session->publish_lost();
}

}  // namespace quorl::app
