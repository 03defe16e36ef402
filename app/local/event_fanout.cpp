/*
 * Moves session events from the queue to the attached views through two kinds of coroutine loop.
 * The dispatcher takes one event at a time, copies output to the orchestrator and awaits
 * publish(), so a full receiver keeps it from taking the next. A forwarding loop waits for its
 * sink, then takes from its receiver through next(), which merges small outputs. The map mutex in
 * SessionSubscribers covers lookups and the publish that cannot wait, and is released before the
 * wait for room.
 */
#include "local/event_fanout.hpp"

#include "core/log.hpp"
#include "registry/orchestrator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <variant>

namespace quorl::app {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<EventReceiver::Item> EventReceiver::next(std::size_t join_bytes) {
    Item item;
    std::optional<Event::Output> joined;
    // Joins a following output event into the first while the output fits.
    auto join = [&](std::shared_ptr<const Event>& first, const std::shared_ptr<const Event>& more) {
        auto* head = first->get_if<Event::Output>();
        auto* tail = more->get_if<Event::Output>();
        // Events other than output are not merged, so an exit stays behind the output that came
        // before it.
        if (!head || !tail || join_bytes == 0) return false;
        const std::size_t size = joined ? joined->data.size() : head->data.size();
        // With a limit of 262144, 200000 bytes held and 62144 more still join, and one byte more
        // is refused. The first event is not measured alone, so a larger one passes whole.
        if (size + tail->data.size() > join_bytes) return false;
        // The head is shared with other receivers, so the first join copies its bytes into a
        // private Output instead of growing it. A lone event is passed on without a copy.
        if (!joined) joined = Event::Output{head->session_id, head->data};
        joined->data.insert(joined->data.end(), tail->data.begin(), tail->data.end());
        return true;
    };
    const auto status = co_await receiver_->recv_joined(item.event, join);
    if (status != quorl::async::RecvStatus::Items) {
        // Any status but Items reads as closed, with a null event: callers must test closed before
        // they use it.
        item.event.reset();
        item.closed = true;
    } else if (joined) {
        item.event = std::make_shared<const Event>(Event(std::move(*joined)));
    }
    co_return item;
}

EventBroadcast::EventBroadcast()
    // The room and stall limit are unused: receivers get their room on
    // start(), and have no cut-off handler (a page that takes nothing is
    // ended by the shell).
    : channel_(std::make_shared<EventChannel>(quorl::async::BroadcastLimits{EventReceiver::kReceiverBytes})) {}

EventBroadcast::~EventBroadcast() { channel_->close(); }

std::shared_ptr<EventReceiver> EventBroadcast::subscribe(asio::any_io_executor ex) {
    return std::make_shared<EventReceiver>(EventChannel::subscribe_with_room(
        channel_, std::move(ex), std::numeric_limits<std::size_t>::max()));
}

std::shared_ptr<EventReceiver> SessionSubscribers::subscribe(const Uuid& id, asio::any_io_executor ex) {
    std::lock_guard lock(mu_);
    // A new id gets a null entry here, filled while the lock is still held, so no other caller
    // sees it empty.
    auto& channel = channels_[id];
    if (!channel) channel = std::make_shared<EventBroadcast>();
    return channel->subscribe(std::move(ex));
}

asio::awaitable<void> SessionSubscribers::publish(const Uuid& id, std::shared_ptr<const Event> event) {
    // Owns the channel during the wait, which runs after the lock is released.
    std::shared_ptr<EventBroadcast> full;
    {
        std::lock_guard lock(mu_);
        auto it = channels_.find(id);
        if (it == channels_.end()) co_return;
        if (it->second->publish(std::move(event))) full = it->second;
    }
    if (full) co_await full->wait_for_room();
}

std::shared_ptr<SessionSubscribers::DaemonAttachment> SessionSubscribers::attachment(const Uuid& id) {
    std::lock_guard lock(mu_);
    auto& a = attachments_[id];
    if (!a) a = std::make_shared<DaemonAttachment>();
    return a;
}

bool SessionSubscribers::contains(const Uuid& id) {
    std::lock_guard lock(mu_);
    // Stays true once subscribe() has run for the id, even when its receivers are gone, because no
    // entry is erased.
    return channels_.count(id) != 0;
}

const Uuid& event_session_id(const Event& event) {
    // Compiles only while each event kind has a session_id. The reference points into the event
    // and must not outlive it.
    return std::visit([](const auto& e) -> const Uuid& { return e.session_id; }, event.value);
}

namespace {
asio::awaitable<void> event_dispatcher(std::shared_ptr<EventQueue> events,
                                       std::shared_ptr<SessionSubscribers> subscribers,
                                       std::shared_ptr<OrchestratorState> orchestrator) {
    for (;;) {
        auto event = co_await events->receive();
        if (!event) break;
        if (auto* out = event->get_if<Event::Output>(); out && orchestrator) {
            orchestrator->push_output(out->session_id, out->data);
        }
        // A copy, because the next line moves the event away while publish() still uses the id by
        // reference.
        Uuid id = event_session_id(*event);
        co_await subscribers->publish(id, std::make_shared<const Event>(std::move(*event)));
    }
}
}  // namespace

void spawn_event_dispatcher(asio::any_io_executor ex, std::shared_ptr<EventQueue> events,
                            std::shared_ptr<SessionSubscribers> subscribers,
                            std::shared_ptr<OrchestratorState> orchestrator) {
    asio::co_spawn(ex, event_dispatcher(std::move(events), std::move(subscribers), std::move(orchestrator)),
                   asio::detached);
}

nlohmann::ordered_json session_output_exited(std::int32_t exit_code) {
    return {{"type", "Exited"}, {"exit_code", exit_code}};
}

nlohmann::ordered_json session_output_disconnected() { return {{"type", "Disconnected"}}; }

namespace {
// Waits until the sink can take more (or its page is gone).
asio::awaitable<void> sink_room(ChannelSink& sink) {
    auto ex = co_await asio::this_coro::executor;
    // Turns the sink's callback into something to await. The one slot keeps a ring that comes
    // before async_receive(), and the callback's own reference keeps the channel alive.
    auto bell = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1);
    if (!sink.wait_for_room([bell] { bell->try_send(error_code{}); })) co_return;
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
}
}  // namespace

asio::awaitable<void> forward_session_output(std::shared_ptr<EventReceiver> receiver, std::shared_ptr<ChannelSink> sink,
                                             Uuid session_id, std::function<nlohmann::ordered_json(std::int32_t)> last) {
    (void)session_id;
    // However this task ends (also destroyed with its runtime), the dispatcher
    // must never wait for it again.
    struct Abandon {
        std::shared_ptr<EventReceiver> r;
        ~Abandon() { r->abandon(); }
    } abandon{receiver};
    receiver->start();
    for (;;) {
        // Waiting for the sink before next() leaves arriving output in the receiver, where it
        // counts against the bound and can still be joined.
        co_await sink_room(*sink);
        auto item = co_await receiver->next(kJoinBytes);
        if (item.closed) co_return;
        const Event& event = *item.event;
        if (auto* out = event.get_if<Event::Output>()) {
            if (!sink->send_bytes(out->data)) co_return;
        } else if (auto* exited = event.get_if<Event::SessionExited>()) {
            // Nothing after the exit is forwarded. Other event kinds are taken and passed over.
            sink->send_json(last(exited->exit_code));
            co_return;
        }
    }
}

}  // namespace quorl::app
