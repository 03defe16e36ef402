// A multi-threaded Asio runtime that owns its io_context and worker threads.
// The application has two: its own (daemon reader, event dispatcher, servers)
// and the command runtime on which every front-end command runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace quorl::app {

class Runtime {
public:
    // threads 0 means one per processor core.
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
    boost::asio::io_context& context() { return ctx_; }

    // True on one of this runtime's worker threads.
    bool in_worker() const;

    // Stops the workers and joins them; pending tasks are destroyed with the runtime.
    void stop();

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quorl::app
