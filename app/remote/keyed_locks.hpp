// One async lock per key (a host id, an endpoint), made on first use and kept.
// The map's own mutex is held only to find or add a lock, never across a wait.
#pragma once

#include <quorl/async/mutex.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorl::app {

class KeyedLocks {
public:
    std::shared_ptr<quorl::async::AsyncMutex> lock_for(const std::string& key) {
        std::lock_guard lock(mu_);
        auto& slot = locks_[key];
        if (!slot) slot = std::make_shared<quorl::async::AsyncMutex>();
        return slot;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<quorl::async::AsyncMutex>> locks_;
};

}  // namespace quorl::app
