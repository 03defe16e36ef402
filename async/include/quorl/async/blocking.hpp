// Offloading blocking calls (files, libsecret, dialogs) from Asio threads:
// a per-context pool and run_blocking, which resumes the caller on its own
// executor with the call's result.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorl/base/error.hpp"

namespace quorl::async {

// The pool for blocking work (state and basket files) of one execution
// context (a runtime's io_context). It is a service of that context, so its
// threads are joined when the context shuts down, before the context's
// scheduler goes: a pool thread never touches a freed context, which a
// process-wide pool outliving its callers' runtimes did.
class BlockingPool final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit BlockingPool(boost::asio::execution_context& ctx) : service(ctx), pool_(2) {}
    boost::asio::any_io_executor executor() { return pool_.get_executor(); }

private:
    // Lets work in flight finish (a state write at quit is kept); its
    // completion is queued on the context, which is still there.
    void shutdown() override { pool_.join(); }
    boost::asio::thread_pool pool_;
};

// The blocking pool of the context that `ex` belongs to.
inline boost::asio::any_io_executor blocking_executor(const boost::asio::any_io_executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    return boost::asio::use_service<BlockingPool>(ctx).executor();
}

// Runs f() on `ex` (a pool for blocking work) and resumes the caller on its
// own executor with f's result. f must not throw; should it throw anyway,
// the caller gets an Error for a Result type and a default value otherwise.
// Name a lambda before awaiting this with it: g++ 12 may destroy lambda
// temporaries inside a co_await expression twice.
template <class R>
struct completion_of {
    using type = void(R);
};
template <>
struct completion_of<void> {
    using type = void();
};

template <class F>
auto run_blocking(boost::asio::any_io_executor ex, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Signature = typename completion_of<R>::type;
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [](auto handler, asio::any_io_executor ex, F f) {
            auto work = asio::prefer(asio::get_associated_executor(handler, ex),
                                     asio::execution::outstanding_work.tracked);
            asio::post(ex, [handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
                if constexpr (std::is_void_v<R>) {
                    try {
                        f();
                    } catch (...) {
                    }
                    asio::dispatch(work, std::move(handler));
                } else {
                    std::optional<R> r;
                    try {
                        r.emplace(f());
                    } catch (const std::exception& e) {
                        if constexpr (std::is_constructible_v<R, Error>) r.emplace(Error(e.what()));
                        else r.emplace();
                    }
                    asio::dispatch(work, [handler = std::move(handler), r = std::move(r)]() mutable {
                        std::move(handler)(std::move(*r));
                    });
                }
            });
        },
        asio::use_awaitable, std::move(ex), std::move(f));
}

}  // namespace quorl::async
