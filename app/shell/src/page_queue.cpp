#include "page_queue.hpp"

namespace quorl::shell {

bool PageQueue::push(std::string statement) {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    bytes_ += statement.size();
    items_.push_back(std::move(statement));
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
}

std::string PageQueue::take(std::size_t max_bytes) {
    std::lock_guard lock(mu_);
    std::string out;
    while (head_ < items_.size()) {
        auto& s = items_[head_];
        if (!out.empty() && out.size() + s.size() + 1 > max_bytes) break;
        if (!out.empty()) out += ';';
        out += s;
        bytes_ -= s.size();
        std::string().swap(s);
        ++head_;
    }
    if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
    } else if (head_ > 1024 && head_ * 2 > items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    if (out.empty()) scheduled_ = false;
    return out;
}

bool PageQueue::finished() {
    std::lock_guard lock(mu_);
    if (head_ < items_.size()) return true;
    scheduled_ = false;
    return false;
}

void PageQueue::new_page() {
    std::lock_guard lock(mu_);
    generation_.fetch_add(1);
    items_.clear();
    head_ = 0;
    bytes_ = 0;
    // A drain of the old page may still be in flight; the next push must not
    // wait for it to schedule.
    scheduled_ = false;
}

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
    std::lock_guard lock(mu_);
    closed_.store(true);
    generation_.fetch_add(1);
    items_.clear();
    head_ = 0;
    bytes_ = 0;
}

std::size_t PageQueue::queued_bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace quorl::shell

