// A service the composition root provides once start-up has built it.
//
// Command rows are registered before the application state exists (the page
// may call state-free rows at once), so each area captures the slots of the
// services it needs and reads them per call. An empty slot means start-up has
// not finished: the handler answers "Application state is not ready".
#pragma once

#include <quorl/base/error.hpp>

#include <atomic>
#include <memory>

namespace quorl::app {

inline constexpr const char* kStateNotReady = "Application state is not ready";

template <class T>
class ServiceSlot {
public:
    void set(std::shared_ptr<T> value) { value_.store(std::move(value)); }
    std::shared_ptr<T> get() const { return value_.load(); }
    // The service, or the rejection of a call made before start-up finished
    // (the dispatcher turns the thrown error into the call's outcome).
    std::shared_ptr<T> require() const {
        auto value = get();
        if (!value) throw quorl::Error(kStateNotReady);
        return value;
    }

private:
    std::atomic<std::shared_ptr<T>> value_;
};

template <class T>
using ServiceSlotRef = std::shared_ptr<ServiceSlot<T>>;

template <class T>
ServiceSlotRef<T> make_slot() {
    return std::make_shared<ServiceSlot<T>>();
}

// A row's body from a handler that takes its services first:
// f(services, ctx, args), services being the area's slots.
template <class S, class F>
auto with_services(S services, F f) {
    return [services = std::move(services), f](auto& ctx, auto args) { return f(services, ctx, std::move(args)); };
}

}  // namespace quorl::app
