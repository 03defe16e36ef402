// The local daemon as a session backend: one request per call over the one
// daemon connection; output through the event fan-out.
#include "sessions/backend.hpp"

#include "local/daemon_client.hpp"
#include "local/event_fanout.hpp"
#include "registry/orchestrator.hpp"

#include <quorl/protocol/message.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace quorl::app {

using namespace quorl::protocol;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultHistoryBytes = 65'536;

class LocalSessionBackend final : public SessionBackend {
public:
    LocalSessionBackend(std::shared_ptr<DaemonClient> client, std::shared_ptr<SessionSubscribers> subscribers,
                        std::shared_ptr<OrchestratorState> orchestrator)
        : client_(std::move(client)), subscribers_(std::move(subscribers)), orchestrator_(std::move(orchestrator)) {}

    asio::awaitable<quorl::Result<void>> attach(Uuid id, std::optional<std::uint64_t> history_bytes,
                                                std::shared_ptr<ChannelSink> sink,
                                                asio::any_io_executor ex) override {
        // The history of a later view comes on a connection of its own, and
        // the live output would never follow it on a lost one.
        if (!client_ || !client_->connected()) co_return quorl::Error("Daemon connection lost");
        auto attachment = subscribers_->attachment(id);
        auto guard = co_await attachment->lock.scoped_lock();
        // Subscribed before asking, so no output published meanwhile is missed.
        auto receiver = subscribers_->subscribe(id, ex);
        const std::uint64_t want = history_bytes.value_or(kDefaultHistoryBytes);
        if (!attachment->attached) {
            // The daemon sends the history ahead of its reply, so it is already
            // in our receiver when the reply comes.
            Request request(Request::SessionAttach{id, want});
            auto reply = co_await expect<Response::SessionAttached>(std::move(request));
            if (!reply) co_return std::move(reply).error();
            attachment->attached = true;
        } else {
            // Also asked with no history: the daemon still says whether the session lives.
            auto history = co_await client_->history(id, want);
            if (!history) co_return std::move(history).error();
            if (!history->empty())
                receiver->put_first(std::make_shared<const Event>(Event::Output{id, std::move(history).value()}));
        }
        guard.release();
        asio::co_spawn(ex, forward_session_output(std::move(receiver), std::move(sink), id), asio::detached);
        co_return quorl::Result<void>{};
    }

    asio::awaitable<quorl::Result<void>> write(Uuid id, Bytes data) override {
        Request request(Request::SessionWrite{id, std::move(data)});
        co_return co_await expect<Response::Written>(std::move(request));
    }

    asio::awaitable<quorl::Result<void>> resize(Uuid id, std::uint16_t cols, std::uint16_t rows) override {
        Request request(Request::SessionResize{id, cols, rows});
        co_return co_await expect<Response::Resized>(std::move(request));
    }

    asio::awaitable<quorl::Result<void>> kill(Uuid id) override {
        Request request(Request::SessionKill{id, std::nullopt});
        auto reply = co_await expect<Response::SessionKilled>(std::move(request));
        if (!reply) co_return std::move(reply).error();
        orchestrator_->unregister(id);
        co_return quorl::Result<void>{};
    }

private:
    // One request whose reply must be R; an error reply becomes its text.
    template <class R>
    asio::awaitable<quorl::Result<void>> expect(Request request) {
        if (!client_) co_return quorl::Error("Daemon connection lost");
        auto reply = co_await client_->request(std::move(request));
        if (!reply) co_return quorl::Error(reply.error().message());
        if (reply->template is<R>()) co_return quorl::Result<void>{};
        if (auto* err = reply->template get_if<Response::Error>()) co_return quorl::Error(err->error.display());
        co_return quorl::Error("Unexpected response");
    }

    std::shared_ptr<DaemonClient> client_;
    std::shared_ptr<SessionSubscribers> subscribers_;
    std::shared_ptr<OrchestratorState> orchestrator_;
};

}  // namespace

BackendOf local_backend(ServiceSlotRef<DaemonServices> daemon, ServiceSlotRef<OrchestratorState> orchestrator) {
    return [daemon = std::move(daemon), orchestrator = std::move(orchestrator)] {
        auto services = daemon->require();
        return std::make_shared<LocalSessionBackend>(services->client, services->subscribers, orchestrator->require());
    };
}

quorl::Result<Uuid> parse_session_id(const std::string& text) {
    auto id = Uuid::parse(text);
    if (!id) return quorl::Error(fmt::format("Invalid session ID: {}", id.error().message()));
    return id.value();
}

}  // namespace quorl::app
