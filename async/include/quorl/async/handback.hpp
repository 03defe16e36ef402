// The hand-back of one value from a thread outside every runtime (an owner
// thread of libssh, a dialog) to the coroutine that waits for it.
//
// The other thread holds only a Sender: a slot and the gate of the waiter's
// execution context, no Asio object. The gate closes when the context stops
// (Runtime::stop) or shuts down, and a value sent after that is dropped. So a
// late completion never touches a context that is gone (nor its work count),
// a channel whose waiting coroutine Asio has dropped at shutdown, or the
// waiter's frame: the waiter unlinks its channel from the slot when its frame
// goes, under the slot's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::async {

// Open while its execution context runs hand-backs.
struct HandbackGate {
    std::mutex mu;
    bool open = true;
};

// One gate per execution context, closed by the context's shutdown.
class HandbackGateService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit HandbackGateService(boost::asio::execution_context& ctx) : service(ctx) {}

    const std::shared_ptr<HandbackGate>& gate() const { return gate_; }

    // Waits for a hand-back in progress; every later one is dropped.
    void close() {
        std::lock_guard lock(gate_->mu);
        gate_->open = false;
    }

private:
    void shutdown() override { close(); }

    std::shared_ptr<HandbackGate> gate_ = std::make_shared<HandbackGate>();
};

using HandbackSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline std::shared_ptr<HandbackGate> handback_gate(const boost::asio::any_io_executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    if (!boost::asio::has_service<HandbackGateService>(ctx)) {
        // Services shut down newest first: made after the channels' service,
        // the gate closes before Asio drops any waiting receive.
        HandbackSignal first(ex, 1);
    }
    return boost::asio::use_service<HandbackGateService>(ctx).gate();
}

template <class T>
class Handback {
    struct Slot {
        std::mutex mu;
        std::optional<T> value;
        bool sent = false;
        HandbackSignal* signal = nullptr;  // the waiter's, while its frame lives
    };

public:
    // Any thread, any time, also after the waiter and its runtime are gone.
    class Sender {
    public:
        // The first value wins. False when it was dropped: one was sent
        // already, or the waiter's context has stopped.
        bool operator()(T value) const {
            std::lock_guard gate_lock(gate_->mu);
            if (!gate_->open) return false;
            std::lock_guard lock(slot_->mu);
            if (slot_->sent) return false;
            slot_->sent = true;
            slot_->value.emplace(std::move(value));
            // Completes by posting to the waiter's executor, never inline.
            if (slot_->signal) slot_->signal->try_send(boost::system::error_code{});
            return true;
        }

    private:
        friend class Handback;
        Sender(std::shared_ptr<Slot> slot, std::shared_ptr<HandbackGate> gate)
            : slot_(std::move(slot)), gate_(std::move(gate)) {}
        std::shared_ptr<Slot> slot_;
        std::shared_ptr<HandbackGate> gate_;
    };

    // Lives in the waiting coroutine's frame; `ex` is where it resumes.
    explicit Handback(const boost::asio::any_io_executor& ex)
        : gate_(handback_gate(ex)), slot_(std::make_shared<Slot>()), signal_(ex, 1) {
        std::lock_guard lock(slot_->mu);
        slot_->signal = &signal_;
    }
    ~Handback() {
        std::lock_guard lock(slot_->mu);
        slot_->signal = nullptr;
    }
    Handback(const Handback&) = delete;
    Handback& operator=(const Handback&) = delete;

    Sender sender() const { return Sender(slot_, gate_); }

    // The value once sent (also when sent before the wait began); none when
    // the wait was cancelled first.
    boost::asio::awaitable<std::optional<T>> wait() {
        for (;;) {
            if (auto v = take()) co_return v;
            auto [ec] = co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return take();
        }
    }

private:
    std::optional<T> take() {
        std::lock_guard lock(slot_->mu);
        std::optional<T> v = std::move(slot_->value);
        slot_->value.reset();
        return v;
    }

    std::shared_ptr<HandbackGate> gate_;
    std::shared_ptr<Slot> slot_;
    HandbackSignal signal_;
};

}  // namespace quorl::async
