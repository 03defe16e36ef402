// Shared by the app store tests: an in-memory keychain that counts calls
// and can refuse writes, a log capture, and a runtime with a blocking pool;
// temporary directories and polling come from the app tests' shared support.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "store/app_store.hpp"
#include "store/keychain.hpp"
#include "support/test_util.hpp"

namespace quorl::app::testing {

class MemoryKeychain : public Keychain {
public:
    std::optional<Secret> read(std::string_view account) override {
        std::lock_guard l(m);
        ++reads;
        auto it = items.find(std::string(account));
        if (it == items.end()) return std::nullopt;
        return Secret(it->second);
    }
    Result<void> write(std::string_view account, const Secret& password) override {
        std::lock_guard l(m);
        ++writes;
        // Counted and recorded before the refusal check, so a refused attempt shows up here and in
        // writes while items keeps its old value.
        write_order.emplace_back(account);
        if (refuse) return Error("Keychain set failed: The operation was refused");
        items[std::string(account)] = password.reveal();
        return {};
    }
    void remove(std::string_view account) override {
        std::lock_guard l(m);
        ++removes;
        items.erase(std::string(account));
    }
    std::map<std::string, std::string> snapshot() {
        std::lock_guard l(m);
        return items;
    }

    std::mutex m;
    std::map<std::string, std::string> items;
    std::vector<std::string> write_order;
    int reads = 0, writes = 0, removes = 0;
    bool refuse = false;
};

// The sink holds a reference to out_, so the destructor puts the previous logger back before out_
// is destroyed.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() {
        spdlog::default_logger()->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

class TestRuntime {
public:
    TestRuntime() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    // Stopping drops handlers still queued instead of waiting for them; the thread must be joined
    // before io is destroyed.
    ~TestRuntime() {
        work_.reset();
        io.stop();
        thread_.join();
        pool.join();
    }
    template <class A>
    auto run(A awaitable) {
        // Blocks the caller until the coroutine ends and rethrows its exception. Calling it from
        // the io thread would deadlock, as that single thread would wait for itself.
        return boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future).get();
    }
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace quorl::app::testing
