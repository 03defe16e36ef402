// Small helpers shared by the app core's tests.
#pragma once

#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/shell_interface.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorl::app::testing {

// A fresh directory under /tmp, removed with everything in it. Short, so a
// socket path inside it fits sun_path.
class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/qa-XXXXXX";
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets HOME for the test's scope (the daemon's default paths follow it).
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

// Starts a coroutine on ex; get() the future to wait for its value.
// A command's value as a tree: a record sent as ordered JSON text is parsed
// back (its key order is checked where the page receives it).
inline nlohmann::json tree(const nlohmann::json& value) {
    return is_json_text(value) ? nlohmann::json(result_value(value)) : value;
}

template <class T>
std::future<std::optional<T>> start(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return boost::asio::co_spawn(ex, wrapped(std::move(task)), boost::asio::use_future);
}

template <class T>
T run(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
    return *start(ex, std::move(task)).get();
}

inline void run(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// Polls until pred holds or the (generous) limit passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A page channel that records every message; can play a page that is gone.
class RecordingSink : public ChannelSink {
public:
    bool send_json(const nlohmann::ordered_json& message) override {
        std::lock_guard lock(mu_);
        if (gone_) return false;
        messages_.push_back(message.dump());
        return true;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return messages_.size();
    }
    void set_gone(bool gone) {
        std::lock_guard lock(mu_);
        gone_ = gone;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    bool gone_ = false;
};

// A page whose channel ids are "sink:<n>" into a list of recording sinks.
class FakePage : public Page {
public:
    std::string label() const override { return "main"; }
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const nlohmann::json& value) override {
        std::lock_guard lock(mu_);
        auto text = value.get<std::string>();
        if (text.rfind("sink:", 0) != 0) return quorl::Error("invalid channel id");
        auto sink = std::make_shared<RecordingSink>();
        sinks_.push_back(sink);
        return std::shared_ptr<ChannelSink>(sink);
    }
    std::shared_ptr<RecordingSink> sink(std::size_t i) {
        std::lock_guard lock(mu_);
        return i < sinks_.size() ? sinks_[i] : nullptr;
    }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<RecordingSink>> sinks_;
};

// A file's bytes ("" when it cannot be read), and a file written whole.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace quorl::app::testing
