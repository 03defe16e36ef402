// Keychain calls on their own thread, each with a time limit.
//
// A Secret Service call can wait for a prompt that nobody answers (a locked
// collection). Such a call must neither hold the pool that writes the state
// and basket files nor the caller for ever: calls run one at a time on a
// thread of their own, and a caller that has waited `limit` goes on without
// the result (the call itself finishes, or not, on that thread).
//
// The thread belongs to one execution context. When the context shuts down
// it stops delivering results first, so a late answer never reaches a freed
// context; a thread still stuck in a call is left to finish on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::app {

class KeychainThread final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool dead = false;  // the context is shutting down: deliver nothing
        bool busy = false;  // a call is running
    };

    explicit KeychainThread(boost::asio::execution_context& ctx)
        : service(ctx), shared_(std::make_shared<Shared>()), thread_([s = shared_] { run(*s); }) {}

    // Two first calls on two threads may each make one: the context keeps
    // the first and destroys the other without shutting it down.
    ~KeychainThread() override {
        if (thread_.joinable()) stop();
    }

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->dead) return;
            shared_->jobs.push_back(std::move(job));
        }
        shared_->cv.notify_one();
    }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    static void run(Shared& s) {
        std::unique_lock lock(s.mu);
        for (;;) {
            s.cv.wait(lock, [&] { return s.dead || !s.jobs.empty(); });
            if (s.dead) return;
            auto job = std::move(s.jobs.front());
            s.jobs.pop_front();
            s.busy = true;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            s.busy = false;
        }
    }

    void shutdown() override { stop(); }

    void stop() {
        bool busy;
        {
            std::lock_guard lock(shared_->mu);
            shared_->dead = true;
            shared_->jobs.clear();
            busy = shared_->busy;
        }
        shared_->cv.notify_one();
        // An idle thread ends at once; one inside a call may never return.
        if (busy) thread_.detach();
        else thread_.join();
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Runs f() on the keychain thread of the caller's context; nothing when it
// has not answered within `limit`. f must not throw and must own what it
// uses: it may run on after the caller has gone.
template <class R>
boost::asio::awaitable<std::optional<R>> keychain_call(std::function<R()> f, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
    struct Link {
        Bell* bell = nullptr;  // guarded by Shared::mu; null once the caller has gone
    };
    auto ex = co_await asio::this_coro::executor;
    // Made before the service, whose shutdown (newest first) thus comes
    // before the channels' and marks the context dead before any frame waiting
    // here is destroyed.
    Bell bell(ex, 1);
    auto& thread = asio::use_service<KeychainThread>(asio::query(ex, asio::execution::context));
    auto shared = thread.shared();
    auto link = std::make_shared<Link>();
    link->bell = &bell;
    struct Unlink {
        std::shared_ptr<KeychainThread::Shared> shared;
        std::shared_ptr<Link> link;
        ~Unlink() {
            std::lock_guard lock(shared->mu);
            link->bell = nullptr;
        }
    } unlink{shared, link};

    thread.enqueue([shared, link, f = std::move(f)] {
        std::optional<R> r(f());
        std::lock_guard lock(shared->mu);
        if (!shared->dead && link->bell) link->bell->try_send(boost::system::error_code{}, std::move(r));
    });
    asio::steady_timer timer(ex, limit);
    auto got = co_await (bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 0) {
        auto& [ec, value] = std::get<0>(got);
        if (!ec && value) co_return std::move(value);
    }
    co_return std::nullopt;
}

}  // namespace quorl::app
