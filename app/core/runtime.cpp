/*
 * Runs one I/O context on a set of worker threads, which the work guard keeps inside run() while
 * idle until stop() releases it, halts the context and joins them.
 */
#include "runtime.hpp"

#include <algorithm>

namespace quorl::app {

Runtime::Runtime(std::size_t threads) : ctx_(), work_(ctx_.get_executor()) {
    // hardware_concurrency() may return 0 when the count is unknown; the floor of two covers that.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { stop(); }

bool Runtime::in_worker() const {
    auto me = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == me; });
}

void Runtime::stop() {
    work_.reset();
    ctx_.stop();
    auto me = std::this_thread::get_id();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        // The last owner may drop the runtime from one of its own workers.
        if (t.get_id() == me) t.detach();
        else t.join();
    }
    threads_.clear();
}

}  // namespace quorl::app
