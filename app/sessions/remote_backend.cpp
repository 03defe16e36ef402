// Remote hosts as a session backend: the records and relays of
// RemoteSessionManager (app/remote).
#include "sessions/backend.hpp"

#include "local/event_fanout.hpp"
#include "remote/remote_session_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorl::app {

namespace asio = boost::asio;

namespace {

class RemoteSessionBackend final : public SessionBackend {
public:
    explicit RemoteSessionBackend(std::shared_ptr<RemoteSessionManager> manager) : manager_(std::move(manager)) {}

    asio::awaitable<quorl::Result<void>> attach(Uuid id, std::optional<std::uint64_t>,
                                                std::shared_ptr<ChannelSink> sink,
                                                asio::any_io_executor ex) override {
        auto session = manager_->find(id);
        if (!session) co_return quorl::Error("Session not found");
        auto start = session->attach(ex);
        if (!start.pending.empty() && !sink->send_bytes(start.pending)) co_return quorl::Result<void>{};
        if (start.ended) {
            // The relay has ended: the view learns it now rather than waiting forever.
            sink->send_json(start.lost ? session_output_disconnected() : session_output_exited(*start.ended));
            co_return quorl::Result<void>{};
        }
        // A lost connection is no exit: the view marks the tab disconnected (↻ reconnects).
        // Weak: the record must not outlive remote_session_kill for the forwarder's sake.
        auto last = [weak = std::weak_ptr<RemoteSession>(session)](std::int32_t code) {
            auto s = weak.lock();
            return s && s->lost() ? session_output_disconnected() : session_output_exited(code);
        };
        asio::co_spawn(ex, forward_session_output(std::move(start.receiver), std::move(sink), id, std::move(last)),
                       asio::detached);
        co_return quorl::Result<void>{};
    }

    asio::awaitable<quorl::Result<void>> write(Uuid id, Bytes data) override {
        return manager_->write(id, std::string(data.begin(), data.end()));
    }

    asio::awaitable<quorl::Result<void>> resize(Uuid id, std::uint16_t cols, std::uint16_t rows) override {
        return manager_->resize(id, cols, rows);
    }

    asio::awaitable<quorl::Result<void>> kill(Uuid id) override { return manager_->kill_session(id); }

private:
    std::shared_ptr<RemoteSessionManager> manager_;
};

}  // namespace

BackendOf remote_backend(ServiceSlotRef<RemoteSessionManager> remote_sessions) {
    return [remote_sessions = std::move(remote_sessions)] {
        return std::make_shared<RemoteSessionBackend>(remote_sessions->require());
    };
}

}  // namespace quorl::app
