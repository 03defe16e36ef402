// One ordered queue per window from any thread to the page. Producers push
// statements; the GTK thread takes them in batches, one script per drain, and
// keeps at most one script in flight so a busy page slows the drains down
// instead of piling up evaluations.
//
// Bounded in bytes for senders that can wait: channel senders (session
// output) wait for room while the queue, the drain in flight included, holds
// max_bytes or more; room comes when the page has run a drain. Replies and
// events are never refused. A page that has taken nothing for `stall` while
// statements waited for it has its channels closed: their senders stop (and
// release the output they hold back), and the page is told which channels
// went so its views can attach again.
//
// The generation counts page loads: a channel remembers the load it was made
// in and the channel epoch; once the page reloads, the window closes or the
// channels are closed, its sends fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge.hpp"

namespace quorl::shell {

struct PageQueueOptions {
    std::size_t max_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds stall{30000};
};

class PageQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit PageQueue(PageQueueOptions options = {});

    // Queues one statement; `channel` names the channel of a channel message
    // (0 for replies and events). Returns true when the caller must schedule
    // a drain on the GTK thread (no drain is scheduled or running).
    bool push(std::string statement, std::uint64_t channel = 0);
    // The same for a statement with an argument.
    bool push(DataStatement statement, std::uint64_t channel);

    // Takes queued statements, in order, joined by ';', up to about max_bytes
    // (always at least one). Empty when nothing is queued; the queue is then
    // idle and the next push schedules again. What is taken counts as in
    // flight until finished(). With `arguments`, the statements' arguments
    // (output text, or the base64 of bytes) are moved there and the
    // statements name them by drain_argument(i); without, they are written
    // into them as literals.
    std::string take(std::size_t max_bytes, std::vector<std::string>* arguments = nullptr);

    // Called when the page has run the oldest drain in flight. Returns true
    // when more is queued and another drain must be scheduled; otherwise the
    // queue is idle. Wakes senders waiting for room.
    bool finished(Clock::time_point now = Clock::now());

    // The window that drains this queue exists now (or again): returns true
    // when statements wait and a drain must be scheduled.
    bool restart();

    // A new page has started loading: what was queued for the old one is
    // dropped, and channels of the old page stop.
    void new_page();
    // The window is going: every later push is dropped and channels stop.
    void close();

    std::uint64_t generation() const { return generation_.load(); }
    bool open() const { return !closed_.load(); }
    // True while the page load `generation` is the current page of an open window.
    bool page_current(std::uint64_t generation) const { return open() && generation_.load() == generation; }

    // A channel `id` made by a call of page load `generation`: its epoch, or
    // nothing when that page is gone.
    std::optional<std::uint64_t> open_channel(std::uint64_t generation, std::uint64_t id);
    bool channel_current(std::uint64_t epoch) const { return open() && epoch_.load() == epoch; }
    // The sender of a channel has finished with it (its sink is gone).
    void drop_channel(std::uint64_t epoch, std::uint64_t id);
    // False when there is room now or the channel is gone; otherwise calls
    // `wake` once, from the thread that makes room or ends the channel.
    bool wait_for_room(std::uint64_t epoch, std::function<void()> wake);

    // When the page has taken nothing for `stall` while statements waited,
    // closes every channel and drops their queued messages; returns the ids
    // closed (empty: nothing done).
    std::vector<std::uint64_t> close_stalled_channels(Clock::time_point now = Clock::now());

    // Bytes queued and in flight.
    std::size_t queued_bytes() const;
    bool has_room() const;

private:
    struct Item {
        DataStatement statement;  // `at` is npos for a plain statement
        std::uint64_t channel = 0;
        std::size_t size() const { return statement.text.size() + statement.argument.size(); }
    };
    bool push_item(Item item);
    bool busy_locked() const { return head_ < items_.size() || !in_flight_.empty(); }
    bool room_locked() const { return queued_bytes_ + in_flight_bytes_ < options_.max_bytes; }
    std::vector<std::function<void()>> take_waiters_locked();
    void end_channels_locked();

    const PageQueueOptions options_;
    mutable std::mutex mu_;
    std::vector<Item> items_;
    std::size_t head_ = 0;
    std::size_t queued_bytes_ = 0;
    std::deque<std::size_t> in_flight_;  // sizes of the drains the page has not run yet
    std::size_t in_flight_bytes_ = 0;
    bool scheduled_ = false;
    Clock::time_point last_progress_ = Clock::now();
    std::set<std::uint64_t> channels_;  // open channels of the current epoch
    std::vector<std::function<void()>> waiters_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::uint64_t> epoch_{1};
    std::atomic<bool> closed_{false};
};

}  // namespace quorl::shell
