// A service the composition root provides once start-up has built it.
//
// Command rows are registered before the application state exists (the page
// may call state-free rows at once), so each area captures the slots of the
// services it needs and reads them per call. An empty slot means start-up has
// not finished: the handler answers "Application state is not ready".
#pragma once

#include <atomic>
#include <memory>

namespace quorl::app {

template <class T>
class ServiceSlot {
public:
    void set(std::shared_ptr<T> value) { value_.store(std::move(value)); }
    std::shared_ptr<T> get() const { return value_.load(); }

private:
    std::atomic<std::shared_ptr<T>> value_;
};

template <class T>
using ServiceSlotRef = std::shared_ptr<ServiceSlot<T>>;

}  // namespace quorl::app
