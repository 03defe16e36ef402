/*
 * Keeps the application state in memory behind a mutex and saves it to app-state.json in the
 * background. load reads the file, moves passwords found in it to the keychain, fills the hosts'
 * passwords from there and starts the flush loop. signal_changed wakes that loop, which waits for
 * the debounce time, takes a numbered snapshot under the store mutex and writes it on the blocking
 * executor; flush_now does the same without the wait. The numbers keep an older snapshot from
 * replacing a newer one on disk. Keychain calls run under a time limit.
 */
#include "store/app_store.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "store/keychain.hpp"
#include "store/keychain_calls.hpp"

namespace asio = boost::asio;

namespace quorl::app {

// ---- the handle -------------------------------------------------------------------

// The single-permit change notification and the debounce timer. Everything
// here runs on one strand, so a signal and the flush loop never race.
struct AppStoreHandle::FlushState {
    explicit FlushState(asio::any_io_executor runtime)
        : strand(asio::make_strand(runtime)), wake(strand), sleep(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer wake;
    asio::steady_timer sleep;
    // True while the loop is parked on wake; a signal then cancels the timer instead of setting
    // permit.
    bool waiting = false;
    // Remembers that a signal came while the loop was busy. Any number of such signals leaves a
    // single permit and so causes one more pass.
    bool permit = false;
};

AppStoreHandle::AppStoreHandle(Private, std::filesystem::path path, QuorlAppStore store,
                               std::shared_ptr<Keychain> keychain, asio::any_io_executor blocking,
                               AppStoreOptions options)
    : path_(std::move(path)),
      store_(std::move(store)),
      keychain_(std::move(keychain)),
      blocking_(std::move(blocking)),
      options_(std::move(options)) {}

AppStoreHandle::~AppStoreHandle() = default;

asio::awaitable<StoreGuard> AppStoreHandle::lock() {
    co_await store_mutex_.lock();
    co_return StoreGuard(store_mutex_, store_);
}

// Blocks the calling thread until the mutex is free, so it is meant for code outside coroutines;
// those await lock instead.
StoreGuard AppStoreHandle::lock_blocking() {
    store_mutex_.lock_blocking();
    return StoreGuard(store_mutex_, store_);
}

std::optional<StoreGuard> AppStoreHandle::try_lock() {
    if (!store_mutex_.try_lock()) return std::nullopt;
    return StoreGuard(store_mutex_, store_);
}

// Does nothing until start_flush_task has run. The flags are touched only on the strand, which is
// why the work is posted, and the captured pointer keeps the flush state alive until it runs. A
// second signal before the loop resumes cancels nothing, but loses nothing either, as the snapshot
// is still to come.
void AppStoreHandle::signal_changed() {
    if (!flush_) return;
    asio::post(flush_->strand, [f = flush_] {
        if (f->waiting) f->wake.cancel();
        else f->permit = true;
    });
}

asio::awaitable<std::pair<std::uint64_t, std::string>> AppStoreHandle::snapshot() {
    auto guard = co_await lock();
    // The number and the text are taken under one lock, so a higher number always means a state at
    // least as recent.
    std::pair<std::uint64_t, std::string> out{++next_generation_, app_store_file_text(store_)};
    co_return out;
}

Result<void> AppStoreHandle::write_snapshot(std::uint64_t generation, std::string_view text) {
    std::lock_guard lock(write_mutex_);
    // A snapshot taken earlier never lands after a newer one.
    if (generation <= written_generation_) return {};
    // Recorded before the write, so once snapshot 5 has been tried, snapshot 4 returns success
    // without touching the file, even if writing 5 failed.
    written_generation_ = generation;
    return options_.write_file(path_, text);
}

asio::awaitable<void> AppStoreHandle::flush_now() {
    auto snap = co_await snapshot();
    // The job runs on another executor and holds the handle through self until the write is done.
    // A failure is only logged; the caller gets no result.
    auto self = shared_from_this();
    auto job = [self, snap = std::move(snap)] { return self->write_snapshot(snap.first, snap.second); };
    auto result = co_await quorl::async::run_blocking(blocking_, std::move(job));
    if (!result) spdlog::warn("Failed to flush app-state.json: {}", result.error().message());
}

void AppStoreHandle::start_flush_task(asio::any_io_executor runtime) {
    // Must be set before the spawn, because flush_loop copies it on entry.
    flush_ = std::make_shared<FlushState>(runtime);
    asio::co_spawn(flush_->strand, flush_loop(shared_from_this()), asio::detached);
}

// Runs on the strand and has no exit, so its shared pointer keeps the handle alive until the
// runtime drops the coroutine.
asio::awaitable<void> AppStoreHandle::flush_loop(std::shared_ptr<AppStoreHandle> self) {
    auto flush = self->flush_;
    for (;;) {
        if (!flush->permit) {
            flush->waiting = true;
            // The timer never expires by itself; only the cancel in signal_changed ends the wait.
            // That arrives as an error code, which is redirected into ec so that it does not
            // throw.
            flush->wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await flush->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            flush->waiting = false;
        }
        // Cleared before the sleep and the snapshot, not after. A change signalled during the
        // sleep or the write sets it again and gets another pass, so it cannot be missed.
        flush->permit = false;

        // Signals do not restart this delay, so a steady run of changes is still saved instead of
        // being put off forever.
        flush->sleep.expires_after(self->options_.debounce);
        boost::system::error_code ec;
        co_await flush->sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));

        auto snap = co_await self->snapshot();
        auto job = [self, snap = std::move(snap)] { return self->write_snapshot(snap.first, snap.second); };
        auto result = co_await quorl::async::run_blocking(self->blocking_, std::move(job));
        if (!result) spdlog::warn("Failed to write app-state.json: {}", result.error().message());
    }
}

namespace {

// The file as text, or nothing when it cannot be read as UTF-8 text.
std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // For an empty file this sets the fail bit of ss, which is not looked at; the result is then
    // an empty text and not nullopt.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// Keeps a copy of a state file we could not read, since the next write
// replaces it: a hand-edited file with one typo should not cost the user
// every workspace and host.
void keep_unreadable_copy(const std::filesystem::path& path, std::string_view text) {
    // A file that is empty or holds only white space has nothing worth keeping.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    std::filesystem::path copy = path;
    // Appends to the full name, giving app-state.json.invalid in the same directory.
    copy += ".invalid";
    if (auto r = write_file_atomic(copy, text); r) {
        spdlog::warn("app-state.json could not be read; starting from defaults, a copy is kept as {}",
                     copy.string());
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<AppStoreHandle>> AppStoreHandle::load(std::filesystem::path data_dir,
                                                                         std::shared_ptr<Keychain> keychain,
                                                                         asio::any_io_executor blocking,
                                                                         AppStoreOptions options) {
    auto runtime = co_await asio::this_coro::executor;
    // An empty executor means the caller has no preference, so the runtime's own blocking executor
    // is used.
    if (blocking == nullptr) blocking = quorl::async::blocking_executor(runtime);
    std::filesystem::path path = data_dir / "app-state.json";

    // Yields a default store when the file cannot be opened or parsed, so loading goes on either
    // way; only the parse failure leaves a copy. Capturing path by reference works because load
    // awaits the job before path goes away.
    auto read = [&path]() -> QuorlAppStore {
        auto text = read_state_file(path);
        if (!text) return {};
        auto parsed = parse_app_store(*text);
        if (!parsed) {
            keep_unreadable_copy(path, *text);
            return {};
        }
        return std::move(parsed).value();
    };
    QuorlAppStore store = co_await quorl::async::run_blocking(blocking, read);

    auto handle = std::make_shared<AppStoreHandle>(Private{}, path, std::move(store), keychain, blocking,
                                                   std::move(options));
    // Used without the store mutex: until load returns, nobody else has the handle and the flush
    // loop is not running.
    auto& hosts = handle->store_.hosts;

    bool moved = false;
    for (auto& host : hosts) {
        if (!host.password) continue;
        if (!host.password->empty()) {
            auto r = co_await handle->keychain_write(host.id, *host.password);
            if (r) {
                spdlog::info("Migrated password for host {} to keychain", host.id);
                moved = true;
            } else {
                spdlog::warn("Failed to migrate password for {} to keychain: {}", host.id, r.error().message());
            }
        }
        // Cleared for every host, an empty password included, so what the hosts hold after loading
        // comes from the keychain alone.
        host.password.reset();
    }

    // Rewrites the file at once, as it would otherwise keep the migrated passwords until the next
    // change. The text is built while the fields are cleared, before keychain_read fills them
    // again. It takes a generation like any snapshot, so later flushes are ordered after it.
    if (moved) {
        const std::string text = app_store_file_text(handle->store_);
        const std::uint64_t generation = ++handle->next_generation_;
        auto write = [&] { return handle->write_snapshot(generation, text); };
        auto r = co_await quorl::async::run_blocking(blocking, write);
        if (!r) spdlog::warn("Failed to rewrite app-state.json after password migration: {}", r.error().message());
    }

    std::vector<std::string> ids;
    for (const auto& host : hosts) ids.push_back(host.id);
    if (!ids.empty()) {
        auto found = co_await handle->keychain_read(std::move(ids));
        // Relies on found having one entry per id in the order of hosts, which keychain_read keeps
        // even when it times out.
        for (std::size_t i = 0; i < hosts.size(); ++i) hosts[i].password = std::move(found[i]);
    }

    // Started last, so the loop never sees a store that is only partly loaded.
    handle->start_flush_task(runtime);
    co_return handle;
}

asio::awaitable<Result<void>> AppStoreHandle::keychain_write(std::string account, Secret password) {
    // The job owns the account, the password and a share of the keychain, so it does not depend on
    // this coroutine's frame. No answer in time becomes an error that names the limit, such as "no
    // answer within 5000 ms" for a limit of 5000.
    auto job = std::function<Result<void>()>(
        [kc = keychain_, account, password = std::move(password)] { return kc->write(account, password); });
    auto r = co_await keychain_call<Result<void>>(std::move(job), options_.keychain_timeout);
    if (r) co_return std::move(*r);
    co_return Error(fmt::format("Keychain set failed: no answer within {} ms", options_.keychain_timeout.count()));
}

asio::awaitable<std::vector<std::optional<Secret>>> AppStoreHandle::keychain_read(std::vector<std::string> accounts) {
    // Taken before accounts is moved into the job, since the fallback below needs the count.
    const std::size_t n = accounts.size();
    using Found = std::vector<std::optional<Secret>>;
    auto job = std::function<Found()>([kc = keychain_, accounts = std::move(accounts)] {
        Found out;
        out.reserve(accounts.size());
        for (const auto& a : accounts) out.push_back(kc->read(a));
        return out;
    });
    auto r = co_await keychain_call<Found>(std::move(job), options_.keychain_timeout);
    if (r) co_return std::move(*r);
    // On a timeout every account counts as having no password, including those the job had already
    // read, because the results arrive only as a whole.
    co_return Found(n);
}

asio::awaitable<void> AppStoreHandle::keychain_remove(std::vector<std::string> accounts) {
    if (accounts.empty()) co_return;
    // The bool carries no information; it only gives keychain_call a value to return. The outcome
    // is dropped, so a timeout here goes unreported.
    auto job = std::function<bool()>([kc = keychain_, accounts = std::move(accounts)] {
        for (const auto& a : accounts) kc->remove(a);
        return true;
    });
    co_await keychain_call<bool>(std::move(job), options_.keychain_timeout);
}

// Waits on a future, so some other thread must be running the runtime: called from its only
// thread, this would never return. An exception thrown in load comes out of get.
std::shared_ptr<AppStoreHandle> AppStoreHandle::load_blocking(asio::any_io_executor runtime,
                                                              std::filesystem::path data_dir,
                                                              std::shared_ptr<Keychain> keychain,
                                                              asio::any_io_executor blocking,
                                                              AppStoreOptions options) {
    return asio::co_spawn(runtime, load(std::move(data_dir), std::move(keychain), std::move(blocking),
                                        std::move(options)),
                          asio::use_future)
        .get();
}

}  // namespace quorl::app
