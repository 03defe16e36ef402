/*
 * Queues script statements for the page and hands them out in batches. A push that returns true
 * obliges its caller to schedule a drain; take then moves items into a batch counted as in flight,
 * and finished retires the oldest batch and tells whether more is waiting. Channels are tied to an
 * epoch, and ending them raises it, so holders of an older epoch are recognised as stale.
 * Callbacks waiting for room are collected under the lock and run after it is released.
 */
#include "page_queue.hpp"

#include <algorithm>

namespace quorl::shell {

PageQueue::PageQueue(PageQueueOptions options) : options_(options) {}

bool PageQueue::push(std::string statement, std::uint64_t channel) {
    // The npos position marks a plain statement with no argument to insert.
    return push_item({{std::move(statement), std::string::npos, {}, false}, channel});
}

bool PageQueue::push(DataStatement statement, std::uint64_t channel) {
    return push_item({std::move(statement), channel});
}

// False means either that the queue is closed and the item was dropped, or that a drain is already
// scheduled and will reach it.
bool PageQueue::push_item(Item item) {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    // Idle until now: the page's time to take this starts here.
    if (!busy_locked()) last_progress_ = Clock::now();
    queued_bytes_ += item.size();
    items_.push_back(std::move(item));
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
}

// Joins statements with ";" up to max_bytes, but takes the first one whatever its size, so an
// oversized item cannot block the queue. With a limit of 100 and sizes 40, 50 and 20, the total
// goes 40, then 91 with the separator; the next would make 112, so it waits.
std::string PageQueue::take(std::size_t max_bytes, std::vector<std::string>* arguments) {
    std::lock_guard lock(mu_);
    std::string out;
    std::size_t taken = 0;
    while (head_ < items_.size()) {
        auto& item = items_[head_];
        const std::size_t size = item.size();
        const std::size_t next = taken == 0 ? size : taken + 1 + size;
        if (taken > 0 && next > max_bytes) break;
        if (!out.empty()) out += ';';
        auto& s = item.statement;
        if (s.at == std::string::npos) {
            out += s.text;
        } else if (arguments) {
            // The name comes from the index the argument is about to get, so it must be formed
            // before the push below.
            out += with_argument(s, drain_argument(arguments->size()));
            arguments->push_back(std::move(s.argument));
        } else {
            out += with_argument(s, s.literal());
        }
        taken = next;
        queued_bytes_ -= size;
        // Frees the statement's memory now; the empty slot stays until the list is compacted.
        item = Item{};
        ++head_;
    }
    if (head_ == items_.size()) {
        // Taken slots are dropped only when they outnumber the rest, which keeps the cost of
        // moving low. With head_ at 1100, a list of 2000 is compacted and one of 3000 is left
        // alone.
        items_.clear();
        head_ = 0;
    } else if (head_ > 1024 && head_ * 2 > items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // An empty result ends the drain, so the next push asks for a new one.
    if (out.empty()) {
        scheduled_ = false;
    } else {
        in_flight_.push_back(taken);
        in_flight_bytes_ += taken;
    }
    return out;
}

std::vector<std::function<void()>> PageQueue::take_waiters_locked() {
    std::vector<std::function<void()>> out;
    out.swap(waiters_);
    return out;
}

// Batches are retired in the order they were taken, so this must be called once for each batch
// that take handed out.
bool PageQueue::finished(Clock::time_point now) {
    std::vector<std::function<void()>> wake;
    bool more;
    {
        std::lock_guard lock(mu_);
        if (!in_flight_.empty()) {
            in_flight_bytes_ -= in_flight_.front();
            in_flight_.pop_front();
        }
        last_progress_ = now;
        if (room_locked()) wake = take_waiters_locked();
        more = head_ < items_.size();
        if (!more) scheduled_ = false;
    }
    // Outside the lock, so that a waiter can call back into the queue, whose methods take mu_
    // themselves.
    for (auto& w : wake) w();
    return more;
}

// The epoch also rises when channels stall, while the generation changes only with a new page or
// on close.
void PageQueue::end_channels_locked() {
    epoch_.fetch_add(1);
    channels_.clear();
}

// in_flight_ is kept on purpose: batches already handed out are still retired by later calls of
// finished, and clearing it would charge an old batch's end to a new one.
void PageQueue::new_page() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        generation_.fetch_add(1);
        end_channels_locked();
        items_.clear();
        head_ = 0;
        queued_bytes_ = 0;
        last_progress_ = Clock::now();
        // A drain of the old page may still be in flight; the next push must
        // not wait for it to schedule.
        scheduled_ = false;
        wake = take_waiters_locked();
    }
    for (auto& w : wake) w();
}

// True keeps the drain claimed, and the caller must schedule it; false leaves the next push to do
// so.
bool PageQueue::restart() {
    std::lock_guard lock(mu_);
    if (closed_.load() || head_ == items_.size()) {
        scheduled_ = false;
        return false;
    }
    scheduled_ = true;
    return true;
}

void PageQueue::close() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        closed_.store(true);
        generation_.fetch_add(1);
        end_channels_locked();
        items_.clear();
        head_ = 0;
        queued_bytes_ = 0;
        wake = take_waiters_locked();
    }
    for (auto& w : wake) w();
}

// Refuses a request that began on an earlier page. The returned epoch is what drop_channel and
// wait_for_room expect.
std::optional<std::uint64_t> PageQueue::open_channel(std::uint64_t generation, std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (closed_.load() || generation_.load() != generation) return std::nullopt;
    channels_.insert(id);
    return epoch_.load();
}

void PageQueue::drop_channel(std::uint64_t epoch, std::uint64_t id) {
    std::lock_guard lock(mu_);
    // A late drop from an ended epoch must not remove a newer channel with the same id.
    if (epoch_.load() == epoch) channels_.erase(id);
}

// False means the callback was not kept: there is room, or the channel has ended. Testing and
// adding under one lock keeps a wake-up from slipping in between.
bool PageQueue::wait_for_room(std::uint64_t epoch, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (!channel_current(epoch) || room_locked()) return false;
    waiters_.push_back(std::move(wake));
    return true;
}

std::vector<std::uint64_t> PageQueue::close_stalled_channels(Clock::time_point now) {
    std::vector<std::uint64_t> ids;
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mu_);
        if (!busy_locked() || channels_.empty() || now - last_progress_ < options_.stall) return ids;
        ids.assign(channels_.begin(), channels_.end());
        end_channels_locked();
        // Their queued messages would only reach views that attach again.
        std::vector<Item> kept;
        queued_bytes_ = 0;
        for (std::size_t i = head_; i < items_.size(); ++i) {
            // Items with channel 0 belong to no channel and survive in their order.
            if (items_[i].channel != 0) continue;
            queued_bytes_ += items_[i].size();
            kept.push_back(std::move(items_[i]));
        }
        items_ = std::move(kept);
        head_ = 0;
        // Gives the page a full stall period for what is left.
        last_progress_ = now;
        wake = take_waiters_locked();
    }
    for (auto& w : wake) w();
    return ids;
}

std::size_t PageQueue::queued_bytes() const {
    std::lock_guard lock(mu_);
    return queued_bytes_ + in_flight_bytes_;
}

bool PageQueue::has_room() const {
    std::lock_guard lock(mu_);
    return room_locked();
}

}  // namespace quorl::shell
