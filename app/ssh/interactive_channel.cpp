#include "ssh/interactive_channel.hpp"

#include "ssh/owner_call.hpp"
#include "ssh/session_owner.hpp"

#include <utility>

namespace quorl::app {

namespace asio = boost::asio;

InteractiveChannel::InteractiveChannel(std::shared_ptr<SessionOwner> owner, std::shared_ptr<ChannelInbox> inbox,
                                       std::uint64_t id, std::shared_ptr<std::atomic<bool>> abandoned)
    : owner_(std::move(owner)), inbox_(std::move(inbox)), id_(id), abandoned_(std::move(abandoned)) {}

InteractiveChannel::~InteractiveChannel() { close(); }

void InteractiveChannel::close() {
    abandoned_->store(true);
    // The reader is woken here, on a thread whose runtime is alive, not later
    // by the owner thread, which may run while that runtime shuts down.
    std::function<void()> waiter;
    {
        std::lock_guard lock(inbox_->mu);
        inbox_->closed = true;
        waiter = std::exchange(inbox_->waiter, nullptr);
    }
    if (waiter) waiter();
    owner_->wake();
}

asio::awaitable<std::optional<ChannelEvent>> InteractiveChannel::read() {
    auto ex = co_await asio::this_coro::executor;
    // A read destroyed while it waits (its runtime shutting down) takes its
    // waiter along, so the owner never signals a channel of a dead context.
    struct ForgetWaiter {
        ChannelInbox& inbox;
        ~ForgetWaiter() {
            std::function<void()> dropped;
            std::lock_guard lock(inbox.mu);
            dropped.swap(inbox.waiter);
        }
    } forget{*inbox_};
    for (;;) {
        quorl::async::Handback<bool> woken(ex);
        {
            std::unique_lock lock(inbox_->mu);
            if (!inbox_->events.empty()) {
                ChannelEvent ev = std::move(inbox_->events.front());
                inbox_->events.pop_front();
                inbox_->bytes -= ev.bytes.size();
                bool resume = inbox_->stalled && inbox_->bytes < ChannelInbox::kInboxLimit / 2;
                lock.unlock();
                if (resume) owner_->wake();  // the owner pulls what it left in libssh's buffer
                co_return ev;
            }
            if (inbox_->closed) co_return std::nullopt;
            inbox_->waiter = [done = woken.sender()] { done(true); };
        }
        auto waiting = woken.wait();
        co_await std::move(waiting);
    }
}

asio::awaitable<quorl::Result<void>> InteractiveChannel::write(std::string bytes) {
    auto start = [id = id_, bytes = std::move(bytes)](SessionOwner& o, auto, auto done) mutable {
        if (!o.alive()) {
            done(quorl::Result<void>(Error(o.end_reason())));
            return;
        }
        o.write_interactive(id, std::move(bytes), std::move(done));
    };
    co_return co_await owner_call<quorl::Result<void>>(owner_, std::move(start));
}

}  // namespace quorl::app
