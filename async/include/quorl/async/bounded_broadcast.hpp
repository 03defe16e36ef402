// A broadcast channel bounded in bytes, with back-pressure instead of loss.
//
// Invariants:
// - every receiver gets every item sent after it subscribed, in order, until
//   the channel closes or the receiver is cut off or leaves; nothing is dropped
//   for a slow receiver;
// - what each receiver has not taken yet weighs at most its room (the
//   capacity, unless it was subscribed with a room of its own), plus one
//   item: an item heavier than the room is taken when the receiver has
//   nothing else waiting; so everything held weighs at most the largest room;
// - send() waits for room, then queues; publish() queues at once (so a
//   caller may hold a lock of its own, and an item is never queued after a
//   receiver subscribed during the wait) and the caller then waits in
//   wait_for_room() until every receiver is less than its room behind: what
//   a receiver holds then exceeds its room by at most that one item;
// - a receiver subscribed with an unbounded room holds everything until it
//   is given a room (set_room): a consumer not started yet never holds up the
//   others, and never loses anything;
// - put_first() puts an item ahead of everything a receiver holds (its own
//   history), counted against its room like the rest;
// - neither ever waits longer than the stall limit on a receiver that takes
//   nothing: such a receiver, if it was subscribed with a cut-off handler, is
//   cut off (its items are released and the handler runs); a receiver without
//   one is waited for as long as it takes;
// - an item sent while nobody is subscribed is discarded.
// Threads: any. One mutex, held only to queue, take or trim, never across a
// wait; receivers' waits complete on the executor they subscribed with, a
// sender's on its own. A receiver subscribed with Wake::AfterOthers is woken
// from a handler posted to the sender's executor (publish(): to its own),
// after the others. One subscribed with Wake::Deferred is woken that way only
// once it holds a quarter of its room; below that it waits for
// wake_deferred() (or the close), which the sender calls a moment later.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// When a receiver hears of a new item: at once, or after the receivers
// woken at once (through a handler posted to the sender's executor). A
// consumer nobody waits for (a disk) then never delays one somebody does (a
// terminal), nor contends with it for the channel. Deferred: like
// AfterOthers, but small amounts wait for wake_deferred(), so a burst of
// keystrokes' echoes wakes that consumer once, not once per key.
enum class Wake { AtOnce, AfterOthers, Deferred };

struct BroadcastLimits {
    std::size_t capacity_bytes = 1 << 20;
    Clock::duration stall_limit = std::chrono::seconds(30);
};

// How a receiver's wait ended.
enum class RecvStatus { Items, Closed, CutOff };

// Weigh(const T&) -> std::size_t gives an item's size in bytes.
template <class T, class Weigh>
class BoundedBroadcast {
    using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct ReceiverState {
        ReceiverState(asio::any_io_executor ex, std::uint64_t start, std::function<void()> cut, std::size_t room_,
                      Wake wake_)
            : executor(ex), cursor(start), last_progress(Clock::now()), on_cut_off(std::move(cut)),
              room(room_), wake(wake_), notify(ex, 1) {}
        asio::any_io_executor executor;
        std::uint64_t cursor;
        Clock::time_point last_progress;  // last take, or when it last fell behind
        std::function<void()> on_cut_off;
        std::size_t room;
        std::deque<std::pair<T, std::size_t>> front;  // put_first: ahead of the shared items
        std::size_t front_bytes = 0;
        Wake wake;
        bool cut_off = false;
        Notify notify;
    };

    struct Held {
        T item;
        std::size_t weight;
        std::uint64_t offset;  // weight of everything sent before it
    };

public:
    class Receiver;

    explicit BoundedBroadcast(BroadcastLimits limits, Weigh weigh = {})
        : limits_(limits), weigh_(std::move(weigh)) {}
    BoundedBroadcast(const BoundedBroadcast&) = delete;
    BoundedBroadcast& operator=(const BoundedBroadcast&) = delete;

    // Waits for room, then queues the item for every receiver. False when
    // the channel is closed (the item is dropped); true otherwise, also when
    // nobody is subscribed and the item is discarded.
    asio::awaitable<bool> send(T item) {
        const std::size_t weight = weigh_(item);
        std::vector<std::shared_ptr<ReceiverState>> wake;
        // Named: g++ 12 destroys a temporary inside a co_await expression twice.
        auto queue = [&] { wake = queue_locked(std::move(item), weight); };
        const bool open = co_await admit(weight, queue);
        if (!open) co_return false;
        if (!wake.empty()) {
            auto ex = co_await asio::this_coro::executor;
            wake_receivers(std::move(wake), &ex);
        }
        co_return true;
    }

    // Queues the item for every receiver now, whatever their room, and never
    // waits: callable under a lock of the caller's. True when a receiver is
    // now at or past its room: call wait_for_room() (holding no lock) before
    // publishing again. False when it may publish again at once, also when
    // the channel is closed (the item is dropped) or nobody is subscribed.
    bool publish(T item) {
        const std::size_t weight = weigh_(item);
        std::vector<std::shared_ptr<ReceiverState>> wake;
        bool full = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || receivers_.empty()) return false;
            wake = queue_locked(std::move(item), weight);
            full = !has_room_locked(1);
        }
        wake_receivers(std::move(wake), nullptr);
        return full;
    }

    // Waits until every receiver is less than its room behind (cutting off
    // stalled ones as send() does), or the channel closes.
    asio::awaitable<void> wait_for_room() {
        auto nothing = [] {};
        co_await admit(1, nothing);
    }

    // Wakes the Wake::Deferred receivers that hold anything.
    void wake_deferred() {
        std::vector<std::shared_ptr<ReceiverState>> wake;
        {
            std::lock_guard lock(mutex_);
            for (auto& r : receivers_)
                if (r->wake == Wake::Deferred && lag_locked(*r) > 0) wake.push_back(r);
        }
        for (auto& r : wake) r->notify.try_send(boost::system::error_code{});
    }

    // Receivers take what is queued, then see Closed; waiting senders give up.
    // Only the first close counts; its code is what close_code() reports.
    void close(std::int64_t code = 0) {
        std::vector<std::shared_ptr<ReceiverState>> wake;
        std::vector<std::shared_ptr<Notify>> senders;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            close_code_ = code;
            wake = receivers_;
            senders.swap(waiting_senders_);
        }
        for (auto& r : wake) r->notify.try_send(boost::system::error_code{});
        for (auto& s : senders) s->try_send(boost::system::error_code{});
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::int64_t close_code() const {
        std::lock_guard lock(mutex_);
        return close_code_;
    }
    std::size_t held_bytes() const {
        std::lock_guard lock(mutex_);
        return held_bytes_;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(mutex_);
        return receivers_.size();
    }

    // A receiver of everything sent from now on. Its waits complete on `ex`.
    // With `on_cut_off`, the receiver may be cut off after taking nothing for
    // the stall limit while a sender waits; the handler is then posted to `ex`.
    static std::unique_ptr<Receiver> subscribe(const std::shared_ptr<BoundedBroadcast>& channel,
                                               asio::any_io_executor ex, std::function<void()> on_cut_off = {}) {
        return subscribe_with_room(channel, std::move(ex), channel->limits_.capacity_bytes, std::move(on_cut_off));
    }

    // The same with a room of its own: senders wait only once this receiver
    // is `room_bytes` behind. A larger room than the others' lets a consumer
    // with slow moments (a disk) fall behind for a while without holding up
    // the rest; the channel then holds up to that much.
    static std::unique_ptr<Receiver> subscribe_with_room(const std::shared_ptr<BoundedBroadcast>& channel,
                                                         asio::any_io_executor ex, std::size_t room_bytes,
                                                         std::function<void()> on_cut_off = {},
                                                         Wake wake = Wake::AtOnce) {
        std::lock_guard lock(channel->mutex_);
        auto state =
            std::make_shared<ReceiverState>(ex, channel->next_seq_, std::move(on_cut_off), room_bytes, wake);
        channel->receivers_.push_back(state);
        return std::unique_ptr<Receiver>(new Receiver(channel, std::move(state)));
    }

    class Receiver {
    public:
        ~Receiver() { leave(); }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;

        // Appends to `out` the next items in order: at least one, then more
        // while their weights add up to at most max_bytes. Waits when nothing
        // is ready. Cancellable like any Asio operation.
        asio::awaitable<RecvStatus> recv(std::vector<T>& out, std::size_t max_bytes) {
            for (;;) {
                if (auto status = try_recv(out, max_bytes)) co_return *status;
                // Level-triggered: a send between try_recv and here leaves a token.
                co_await state_->notify.async_receive(asio::use_awaitable);
            }
        }

        // The non-waiting form: nothing when no item is ready.
        std::optional<RecvStatus> try_recv(std::vector<T>& out, std::size_t max_bytes) {
            std::size_t taken = 0;
            return take([&](const T& item, std::size_t weight, bool first) {
                if (!first && taken + weight > max_bytes) return false;
                out.push_back(item);
                taken += weight;
                return true;
            });
        }

        // Takes the next item into `out`, then joins each following one into
        // it while join(out, next) accepts (it returns false to stop), all in
        // one take: a consumer coalesces adjacent items without a second queue.
        template <class Join>
        asio::awaitable<RecvStatus> recv_joined(T& out, Join join) {
            for (;;) {
                auto accept = [&](const T& item, std::size_t, bool first) {
                    if (!first) return join(out, item);
                    out = item;
                    return true;
                };
                if (auto status = take(accept)) co_return *status;
                co_await state_->notify.async_receive(asio::use_awaitable);
            }
        }

        // Puts an item ahead of everything this receiver holds (its own
        // history, say), counted against its room.
        void put_first(T item) {
            const std::size_t weight = channel_->weigh_(item);
            {
                std::lock_guard lock(channel_->mutex_);
                if (state_->cut_off) return;
                state_->front.emplace_front(std::move(item), weight);
                state_->front_bytes += weight;
            }
            state_->notify.try_send(boost::system::error_code{});
        }

        // From now on senders wait once this receiver is `room_bytes` behind
        // (one subscribed with an unbounded room is bounded from here on).
        void set_room(std::size_t room_bytes) {
            std::vector<std::shared_ptr<Notify>> senders;
            {
                std::lock_guard lock(channel_->mutex_);
                state_->room = room_bytes;
                senders.swap(channel_->waiting_senders_);
            }
            for (auto& s : senders) s->try_send(boost::system::error_code{});
        }

        // Leaves the channel: what it holds is released, it never holds a
        // sender up again and takes nothing more (CutOff). Also on destruction.
        void leave() {
            std::vector<std::shared_ptr<Notify>> senders;
            {
                std::lock_guard lock(channel_->mutex_);
                state_->cut_off = true;
                state_->front.clear();
                state_->front_bytes = 0;
                std::erase(channel_->receivers_, state_);
                channel_->trim_locked(senders);
                // Its room no longer binds, even where nothing was trimmed
                // (a trim has taken the waiting senders already).
                if (senders.empty()) senders.swap(channel_->waiting_senders_);
            }
            for (auto& s : senders) s->try_send(boost::system::error_code{});
        }

        // What it has not taken yet, in bytes.
        std::size_t bytes() const {
            std::lock_guard lock(channel_->mutex_);
            return state_->cut_off ? 0 : channel_->lag_locked(*state_);
        }

        std::int64_t close_code() const { return channel_->close_code(); }

    private:
        friend class BoundedBroadcast;

        // Offers the items in order (its own front ones first) to
        // accept(item, weight, first), which takes one by returning true.
        template <class Accept>
        std::optional<RecvStatus> take(Accept&& accept) {
            std::vector<std::shared_ptr<Notify>> senders;
            std::optional<RecvStatus> status;
            {
                auto& ch = *channel_;
                std::lock_guard lock(ch.mutex_);
                if (state_->cut_off) return RecvStatus::CutOff;
                bool any = false, more = true;
                auto& front = state_->front;
                while (more && !front.empty()) {
                    if (!(more = accept(front.front().first, front.front().second, !any))) break;
                    state_->front_bytes -= front.front().second;
                    front.pop_front();
                    any = true;
                }
                const std::uint64_t base = ch.next_seq_ - ch.held_.size();
                bool shared = false;
                while (more && state_->cursor < ch.next_seq_) {
                    const Held& h = ch.held_[state_->cursor - base];
                    if (!(more = accept(h.item, h.weight, !any))) break;
                    any = shared = true;
                    ++state_->cursor;
                }
                if (any) {
                    state_->last_progress = Clock::now();
                    if (shared) ch.trim_locked(senders);
                    // A receiver behind a roomier one makes room without a trim.
                    if (senders.empty()) senders.swap(ch.waiting_senders_);
                    status = RecvStatus::Items;
                } else if (ch.closed_) {
                    status = RecvStatus::Closed;
                }
            }
            for (auto& s : senders) s->try_send(boost::system::error_code{});
            return status;
        }

        Receiver(std::shared_ptr<BoundedBroadcast> channel, std::shared_ptr<ReceiverState> state)
            : channel_(std::move(channel)), state_(std::move(state)) {}
        std::shared_ptr<BoundedBroadcast> channel_;
        std::shared_ptr<ReceiverState> state_;
    };

private:
    // What the receiver has not taken yet, in bytes.
    std::uint64_t lag_locked(const ReceiverState& r) const {
        if (r.cursor == next_seq_) return r.front_bytes;
        const std::uint64_t base = next_seq_ - held_.size();
        return sent_bytes_ - held_[r.cursor - base].offset + r.front_bytes;
    }

    // Whether a receiver keeps an item of this weight out: it has something
    // waiting and the item would take it past its room. (Weight 1: whether
    // it is at or past its room.)
    bool blocks_locked(const ReceiverState& r, std::size_t weight) const {
        const std::uint64_t lag = lag_locked(r);
        return lag > 0 && (lag > r.room || weight > r.room - lag);  // an unbounded room never overflows
    }

    // Waits until no receiver keeps an item of this weight out (cutting off
    // stalled ones), then runs on_room under the lock. False when the channel
    // is closed; true without on_room when nobody is subscribed.
    template <class OnRoom>
    asio::awaitable<bool> admit(std::size_t weight, OnRoom on_room) {
        std::shared_ptr<Notify> wait;
        for (;;) {
            Clock::time_point deadline = Clock::time_point::max();
            std::vector<std::shared_ptr<ReceiverState>> cut, untold;
            std::vector<std::shared_ptr<Notify>> senders;
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return false;
                if (receivers_.empty()) co_return true;
                if (has_room_locked(weight)) {
                    on_room();
                    co_return true;
                }
                deadline = cut_stalled_locked(weight, cut, senders);
                if (cut.empty()) {
                    if (!wait) wait = std::make_shared<Notify>(co_await asio::this_coro::executor, 1);
                    waiting_senders_.push_back(wait);
                    // A deferred receiver in the way may not have been told yet.
                    for (auto& r : receivers_)
                        if (r->wake == Wake::Deferred && blocks_locked(*r, weight)) untold.push_back(r);
                }
            }
            for (auto& r : untold) r->notify.try_send(boost::system::error_code{});
            if (!cut.empty()) {
                run_cut_off(cut);
                for (auto& s : senders) s->try_send(boost::system::error_code{});
                continue;  // room may have been made
            }
            co_await await_room(*wait, deadline);
        }
    }

    // Queues an item for every receiver; returns those to be woken now.
    std::vector<std::shared_ptr<ReceiverState>> queue_locked(T item, std::size_t weight) {
        const auto now = Clock::now();
        for (auto& r : receivers_)
            if (lag_locked(*r) == 0) r->last_progress = now;
        held_.push_back(Held{std::move(item), weight, sent_bytes_});
        held_bytes_ += weight;
        sent_bytes_ += weight;
        ++next_seq_;
        std::vector<std::shared_ptr<ReceiverState>> wake;
        wake.reserve(receivers_.size());
        // A deferred receiver below a quarter of its room waits for
        // wake_deferred(); admit() tells one that a sender waits on.
        for (auto& r : receivers_)
            if (r->wake != Wake::Deferred || lag_locked(*r) >= r->room / 4) wake.push_back(r);
        return wake;
    }

    // Wakes the receivers of a new item: those not woken at once from a
    // handler posted to `later_on` (null: each to its own executor).
    static void wake_receivers(std::vector<std::shared_ptr<ReceiverState>> wake, const asio::any_io_executor* later_on) {
        bool later = false;
        auto at_once = [](const ReceiverState& r) { return r.wake == Wake::AtOnce; };
        for (auto& r : wake) {
            if (!at_once(*r)) later = true;
            else r->notify.try_send(boost::system::error_code{});
        }
        if (!later) return;
        if (!later_on) {
            for (auto& r : wake)
                if (!at_once(*r)) asio::post(r->executor, [r] { r->notify.try_send(boost::system::error_code{}); });
            return;
        }
        asio::post(*later_on, [wake = std::move(wake), at_once] {
            for (auto& r : wake)
                if (!at_once(*r)) r->notify.try_send(boost::system::error_code{});
        });
    }

    bool has_room_locked(std::size_t weight) const {
        for (const auto& r : receivers_)
            if (blocks_locked(*r, weight)) return false;
        return true;
    }

    // Drops what every receiver has taken; wakes waiting senders if room was made.
    void trim_locked(std::vector<std::shared_ptr<Notify>>& wake_senders) {
        std::uint64_t min_cursor = next_seq_;
        for (const auto& r : receivers_) min_cursor = std::min(min_cursor, r->cursor);
        std::uint64_t base = next_seq_ - held_.size();
        bool trimmed = false;
        while (!held_.empty() && base < min_cursor) {
            held_bytes_ -= held_.front().weight;
            held_.pop_front();
            ++base;
            trimmed = true;
        }
        if (trimmed && !waiting_senders_.empty()) wake_senders.swap(waiting_senders_);
    }

    // Cuts off the receivers that keep an item of this weight out, have
    // taken nothing for the stall limit and can be cut off. Returns when the
    // next one would be due (max when none can ever be).
    Clock::time_point cut_stalled_locked(std::size_t weight, std::vector<std::shared_ptr<ReceiverState>>& cut,
                                         std::vector<std::shared_ptr<Notify>>& wake_senders) {
        const auto now = Clock::now();
        Clock::time_point deadline = Clock::time_point::max();
        for (auto& r : receivers_) {
            if (!r->on_cut_off || !blocks_locked(*r, weight)) continue;
            const auto due = r->last_progress + limits_.stall_limit;
            if (due <= now) cut.push_back(r);
            else deadline = std::min(deadline, due);
        }
        if (!cut.empty()) {
            for (auto& r : cut) {
                r->cut_off = true;
                std::erase(receivers_, r);
            }
            trim_locked(wake_senders);
            // The rooms of those cut off no longer bind, trimmed or not.
            if (wake_senders.empty()) wake_senders.swap(waiting_senders_);
        }
        return deadline;
    }

    static void run_cut_off(std::vector<std::shared_ptr<ReceiverState>>& cut) {
        for (auto& r : cut) {
            r->notify.try_send(boost::system::error_code{});
            asio::post(r->executor, std::move(r->on_cut_off));
        }
    }

    static asio::awaitable<void> await_room(Notify& notify, Clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        if (deadline == Clock::time_point::max()) {
            co_await notify.async_receive(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await (notify.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }

    const BroadcastLimits limits_;
    Weigh weigh_;
    mutable std::mutex mutex_;
    std::deque<Held> held_;  // items next_seq_-size .. next_seq_-1
    std::size_t held_bytes_ = 0;
    std::uint64_t sent_bytes_ = 0;  // weight of everything ever queued
    std::uint64_t next_seq_ = 0;
    bool closed_ = false;
    std::int64_t close_code_ = 0;
    std::vector<std::shared_ptr<ReceiverState>> receivers_;
    std::vector<std::shared_ptr<Notify>> waiting_senders_;
};

}  // namespace quorl::async
