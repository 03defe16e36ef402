// The handle that keeps app-state.json in step with the one in-memory copy
// of the store (records and their reading in app_store_records.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quorl/async/blocking.hpp>
#include <quorl/async/mutex.hpp>
#include "store/app_store_records.hpp"
#include "quorl/base/error.hpp"
#include "quorl/base/secret.hpp"
#include "quorl/base/system.hpp"

namespace quorl::app {

class Keychain;

// ---- the handle ------------------------------------------------------------

class AppStoreHandle;

// Holds the store lock; gives access to the store while held.
class StoreGuard {
public:
    StoreGuard() = default;
    StoreGuard(quorl::async::AsyncMutex& m, QuorlAppStore& s) : mutex_(&m), store_(&s) {}
    StoreGuard(StoreGuard&& o) noexcept : mutex_(o.mutex_), store_(o.store_) { o.mutex_ = nullptr; }
    StoreGuard& operator=(StoreGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            mutex_ = o.mutex_;
            store_ = o.store_;
            o.mutex_ = nullptr;
        }
        return *this;
    }
    ~StoreGuard() { unlock(); }
    QuorlAppStore& operator*() const { return *store_; }
    QuorlAppStore* operator->() const { return store_; }
    void unlock() {
        if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

private:
    quorl::async::AsyncMutex* mutex_ = nullptr;
    QuorlAppStore* store_ = nullptr;
};

struct AppStoreOptions {
    // Delay between a change signal and the write it causes.
    std::chrono::milliseconds debounce{500};
    // Writes one snapshot to the file; tests wrap it to count or slow writes.
    std::function<Result<void>(const std::filesystem::path&, std::string_view)> write_file = quorl::write_file_atomic;
    // How long one keychain call may take before its caller goes on without
    // it (a locked keyring may wait for a prompt nobody answers).
    std::chrono::milliseconds keychain_timeout{30000};
};

class AppStoreHandle : public std::enable_shared_from_this<AppStoreHandle> {
    struct Private {};

public:
    // Reads the file (any failure gives the default store), moves plaintext
    // passwords into the keychain, fills passwords from it and starts the
    // flush task on the executor this coroutine runs on. Never fails.
    // File I/O runs on `blocking` (empty: the blocking pool of the runtime
    // this runs on); keychain calls on the keychain thread, with a time limit.
    static boost::asio::awaitable<std::shared_ptr<AppStoreHandle>> load(
        std::filesystem::path data_dir, std::shared_ptr<Keychain> keychain,
        boost::asio::any_io_executor blocking = {}, AppStoreOptions options = {});

    // Runs load() on `runtime` and waits for it; call from outside `runtime`.
    static std::shared_ptr<AppStoreHandle> load_blocking(
        boost::asio::any_io_executor runtime, std::filesystem::path data_dir,
        std::shared_ptr<Keychain> keychain, boost::asio::any_io_executor blocking = {},
        AppStoreOptions options = {});

    AppStoreHandle(Private, std::filesystem::path path, QuorlAppStore store,
                   std::shared_ptr<Keychain> keychain, boost::asio::any_io_executor blocking,
                   AppStoreOptions options);
    ~AppStoreHandle();

    boost::asio::awaitable<StoreGuard> lock();
    StoreGuard lock_blocking();
    // The lock if it is free right now.
    std::optional<StoreGuard> try_lock();

    // Call while holding the store lock, after the change.
    void signal_changed();

    // Writes the whole store now; a failure is logged, never returned.
    boost::asio::awaitable<void> flush_now();

    const std::filesystem::path& path() const { return path_; }
    Keychain& keychain() const { return *keychain_; }

    // Keychain calls on the keychain thread of the caller's runtime, each
    // limited to options.keychain_timeout: a write that does not answer in
    // time fails as "Keychain set failed: …", a read gives no password. No
    // store lock is held meanwhile, so state writes never wait for them.
    boost::asio::awaitable<Result<void>> keychain_write(std::string account, Secret password);
    // One call for all the reads, in order.
    boost::asio::awaitable<std::vector<std::optional<Secret>>> keychain_read(std::vector<std::string> accounts);
    boost::asio::awaitable<void> keychain_remove(std::vector<std::string> accounts);
    // Held by a host-list change from its keychain writes to its store update
    // (and its removals), so two changes at once cannot remove each other's
    // new passwords. Never taken while the store lock is held.
    quorl::async::AsyncMutex& keychain_order() { return keychain_order_; }
    const boost::asio::any_io_executor& blocking_executor() const { return blocking_; }

private:
    struct FlushState;
    void start_flush_task(boost::asio::any_io_executor runtime);
    static boost::asio::awaitable<void> flush_loop(std::shared_ptr<AppStoreHandle> self);
    // Serialises under the store lock and numbers the snapshot.
    boost::asio::awaitable<std::pair<std::uint64_t, std::string>> snapshot();
    // Writes a numbered snapshot unless a newer one was written already.
    Result<void> write_snapshot(std::uint64_t generation, std::string_view text);

    std::filesystem::path path_;
    QuorlAppStore store_;
    quorl::async::AsyncMutex store_mutex_;
    quorl::async::AsyncMutex keychain_order_;
    std::shared_ptr<Keychain> keychain_;
    boost::asio::any_io_executor blocking_;
    AppStoreOptions options_;
    std::shared_ptr<FlushState> flush_;

    std::uint64_t next_generation_ = 0;  // guarded by the store lock
    std::mutex write_mutex_;
    std::uint64_t written_generation_ = 0;  // guarded by write_mutex_
};

}  // namespace quorl::app
