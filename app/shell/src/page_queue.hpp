// One ordered queue per window from any thread to the page. Producers push
// statements; the GTK thread takes them in batches, one script per drain, and
// keeps at most one script in flight so a busy page slows the drains down
// instead of piling up evaluations.
//
// The generation counts page loads: a channel remembers the generation it was
// made in, and once the page reloads or the window closes, its sends fail.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::shell {

class PageQueue {
public:
    // Queues one statement. Returns true when the caller must schedule a
    // drain on the GTK thread (no drain is scheduled or running).
    bool push(std::string statement);

    // Takes queued statements, in order, joined by ';', up to about max_bytes
    // (always at least one). Empty when nothing is queued; the queue is then
    // idle and the next push schedules again.
    std::string take(std::size_t max_bytes);

    // Called when the drained script has run. Returns true when more is
    // queued and another drain must be scheduled; otherwise the queue is idle.
    bool finished();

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
    // True while the channel's page is the current page of an open window.
    bool page_current(std::uint64_t generation) const { return open() && generation_.load() == generation; }

    std::size_t queued_bytes() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> items_;
    std::size_t head_ = 0;
    std::size_t bytes_ = 0;
    bool scheduled_ = false;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> closed_{false};
};

}  // namespace quorl::shell
