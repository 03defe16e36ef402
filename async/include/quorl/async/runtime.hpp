// A multi-threaded Asio runtime that owns its io_context and worker threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quorl/async/handback.hpp"

namespace quorl::async {

class Runtime {
public:
    // threads 0 means one per processor core (at least two).
    explicit Runtime(std::size_t threads = 0) : work_(ctx_.get_executor()) {
        if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Runtime() { stop(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
    boost::asio::io_context& context() { return ctx_; }

    // Stops the workers and joins them; pending tasks are destroyed with the
    // runtime. Work may be outstanding, so a value handed back from another
    // thread after this point is dropped (see handback.hpp).
    void stop() {
        boost::asio::use_service<HandbackGateService>(ctx_).close();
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

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quorl::async
