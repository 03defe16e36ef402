#include "local/event_fanout.hpp"

#include "core/log.hpp"
#include "registry/orchestrator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <variant>

namespace quorl::app {

namespace asio = boost::asio;
using boost::system::error_code;

EventReceiver::EventReceiver(asio::any_io_executor ex, std::size_t capacity_bytes)
    : capacity_(capacity_bytes), doorbell_(ex, 1), room_(ex, 1) {}

bool EventReceiver::full_locked() const { return started_ && !abandoned_ && !closed_ && bytes_ >= capacity_; }

bool EventReceiver::push(std::shared_ptr<const Event> event) {
    bool full;
    {
        std::lock_guard lock(mu_);
        if (abandoned_) return false;
        bytes_ += event_weight(*event);
        queue_.push_back(std::move(event));
        full = full_locked();
    }
    doorbell_.try_send(error_code{});  // already rung is fine
    return full;
}

void EventReceiver::put_first(std::shared_ptr<const Event> event) {
    {
        std::lock_guard lock(mu_);
        if (abandoned_) return;
        bytes_ += event_weight(*event);
        queue_.push_front(std::move(event));
    }
    doorbell_.try_send(error_code{});
}

void EventReceiver::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    doorbell_.try_send(error_code{});
    room_.try_send(error_code{});
}

void EventReceiver::start() {
    std::lock_guard lock(mu_);
    started_ = true;
}

void EventReceiver::abandon() {
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        queue_.clear();
        bytes_ = 0;
    }
    room_.try_send(error_code{});
}

std::size_t EventReceiver::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

asio::awaitable<void> EventReceiver::wait_room() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (!full_locked()) co_return;
        }
        // Room made between the check and this wait has rung the bell already.
        auto [ec] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<EventReceiver::Item> EventReceiver::next(std::size_t join_bytes) {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (!queue_.empty()) {
                Item item;
                item.event = std::move(queue_.front());
                queue_.pop_front();
                bytes_ -= event_weight(*item.event);
                auto* first = item.event->get_if<Event::Output>();
                if (first && join_bytes > 0 && !queue_.empty() && queue_.front()->is<Event::Output>()) {
                    Event::Output joined{first->session_id, first->data};
                    while (!queue_.empty() && joined.data.size() < join_bytes) {
                        auto* more = queue_.front()->get_if<Event::Output>();
                        if (!more || joined.data.size() + more->data.size() > join_bytes) break;
                        joined.data.insert(joined.data.end(), more->data.begin(), more->data.end());
                        bytes_ -= event_weight(*queue_.front());
                        queue_.pop_front();
                    }
                    item.event = std::make_shared<const Event>(Event(std::move(joined)));
                }
                room_.try_send(error_code{});
                co_return item;
            }
            if (closed_) {
                Item item;
                item.closed = true;
                co_return item;
            }
        }
        // A push between the check and this wait has rung the bell already.
        co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

EventBroadcast::~EventBroadcast() {
    for (auto& weak : receivers_) {
        if (auto r = weak.lock()) r->close();
    }
}

std::vector<std::shared_ptr<EventReceiver>> EventBroadcast::publish(const std::shared_ptr<const Event>& event) {
    std::vector<std::shared_ptr<EventReceiver>> full;
    std::lock_guard lock(mu_);
    std::size_t live = 0;
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
        auto r = receivers_[i].lock();
        if (!r) continue;  // that view has gone; compact it away
        if (r->push(event)) full.push_back(r);
        if (live != i) receivers_[live] = std::move(receivers_[i]);  // never a self-move: it empties
        ++live;
    }
    receivers_.resize(live);
    return full;
}

std::shared_ptr<EventReceiver> EventBroadcast::subscribe(asio::any_io_executor ex) {
    auto r = std::make_shared<EventReceiver>(std::move(ex));
    std::lock_guard lock(mu_);
    receivers_.push_back(r);
    return r;
}

asio::awaitable<void> EventBroadcast::wait_for_room(std::vector<std::shared_ptr<EventReceiver>> full) {
    for (auto& r : full) co_await r->wait_room();
}

std::size_t EventBroadcast::receiver_count() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& weak : receivers_) n += weak.expired() ? 0 : 1;
    return n;
}

std::shared_ptr<EventReceiver> SessionSubscribers::subscribe(const Uuid& id, asio::any_io_executor ex) {
    std::lock_guard lock(mu_);
    auto& channel = channels_[id];
    if (!channel) channel = std::make_shared<EventBroadcast>();
    return channel->subscribe(std::move(ex));
}

asio::awaitable<void> SessionSubscribers::publish(const Uuid& id, std::shared_ptr<const Event> event) {
    std::vector<std::shared_ptr<EventReceiver>> full;
    {
        std::lock_guard lock(mu_);
        auto it = channels_.find(id);
        if (it == channels_.end()) co_return;
        full = it->second->publish(event);
    }
    for (auto& r : full) co_await r->wait_room();
}

std::shared_ptr<SessionSubscribers::DaemonAttachment> SessionSubscribers::attachment(const Uuid& id) {
    std::lock_guard lock(mu_);
    auto& a = attachments_[id];
    if (!a) a = std::make_shared<DaemonAttachment>();
    return a;
}

bool SessionSubscribers::contains(const Uuid& id) {
    std::lock_guard lock(mu_);
    return channels_.count(id) != 0;
}

const Uuid& event_session_id(const Event& event) {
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
        co_await sink_room(*sink);
        auto item = co_await receiver->next(kJoinBytes);
        if (item.closed) co_return;
        const Event& event = *item.event;
        if (auto* out = event.get_if<Event::Output>()) {
            if (!sink->send_bytes(out->data)) co_return;
        } else if (auto* exited = event.get_if<Event::SessionExited>()) {
            sink->send_json(last(exited->exit_code));
            co_return;
        }
    }
}

}  // namespace quorl::app
