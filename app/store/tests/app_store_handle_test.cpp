/*
 * Runs a store handle against a temporary directory, an in-memory keychain and its own executors,
 * then checks what reaches app-state.json, the keychain and the log. Tests that need an existing
 * file write it before the handle is loaded, because loading reads the file and moves passwords
 * out of it before it returns. Later changes are made under the handle's lock and signalled; the
 * write follows after the debounce time, or at once through flush_now. A replaceable write
 * function lets the tests count, delay or inspect these writes.
 */
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "store/tests/store_test_support.hpp"

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Covers the password cases in one store: h1 and h4 have one, h2 has an empty one and h3 has no
// such key. Both real passwords contain "s3cret", so one search of the file or the log finds a
// leak of either.
const char* kStoreWithPasswords = R"({"hosts":[
  {"id":"h1","name":"a","hostname":"x","username":"u","password":"s3cret-one"},
  {"id":"h2","name":"b","hostname":"y","username":"u","password":""},
  {"id":"h3","name":"c","hostname":"z","username":"u"},
  {"id":"h4","name":"d","hostname":"w","username":"u","password":"s3cret-four"}]})";

// Counts calls of the store's write function. The counter is atomic and shared because the write
// may run on another thread than the test that reads it.
struct CountingWriter {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    AppStoreOptions options(std::chrono::milliseconds debounce) const {
        AppStoreOptions o;
        o.debounce = debounce;
        // The lambda holds its own reference to the counter, so it stays valid even if the handle
        // outlives this object.
        o.write_file = [c = count](const std::filesystem::path& p, std::string_view text) {
            // The result is kept and returned unchanged, and the count goes up for a failed write
            // as well. RemovedDataDirectoryGivesWarningsAndKeepsTheStore relies on that when it
            // waits for a count of 1.
            auto r = quorl::write_file_atomic(p, text);
            ++*c;  // counted once the file is in place, so a test may read it
            return r;
        };
        return o;
    }
};

class HandleTest : public ::testing::Test {
protected:
    std::shared_ptr<AppStoreHandle> load(AppStoreOptions options) {
        return AppStoreHandle::load_blocking(rt.io.get_executor(), dir.path(), keychain, rt.pool.get_executor(),
                                             std::move(options));
    }
    // One change the way commands make them: lock, change, signal, release.
    void change(AppStoreHandle& h, std::uint32_t scrollback) {
        // The guard lives until the coroutine ends, so the signal is given while the lock is still
        // held. When run returns, the change is in memory but its debounced write is normally
        // still to come.
        rt.run([&]() -> asio::awaitable<void> {
            auto g = co_await h.lock();
            g->preferences.scrollback = scrollback;
            h.signal_changed();
        });
    }
    std::filesystem::path file() const { return dir.path() / "app-state.json"; }

    // Members are destroyed in reverse order, so the runtime goes first, while the directory and
    // the log capture still exist.
    LogCapture logs;
    TempDir dir;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    TestRuntime rt;
};

}  // namespace

TEST_F(HandleTest, MigrationMovesPasswordsIntoKeychainAndRewritesOnce) {
    spit(file(), kStoreWithPasswords);
    CountingWriter writer;
    auto h = load(writer.options(50ms));

    // Two passwords are moved but the file is rewritten once, and that write is finished before
    // load returns, so no waiting is needed here.
    EXPECT_EQ(*writer.count, 1);
    EXPECT_EQ(keychain->snapshot(), (std::map<std::string, std::string>{{"h1", "s3cret-one"}, {"h4", "s3cret-four"}}));
    EXPECT_EQ(keychain->write_order, (std::vector<std::string>{"h1", "h4"}));  // none for the empty one
    const std::string text = slurp(file());
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    auto written = parse_app_store(text);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->hosts.size(), 4u);

    auto g = h->lock_blocking();
    EXPECT_EQ(g->hosts[0].password->reveal(), "s3cret-one");  // filled back from the keychain
    EXPECT_FALSE(g->hosts[1].password);
    EXPECT_FALSE(g->hosts[2].password);
    EXPECT_EQ(g->hosts[3].password->reveal(), "s3cret-four");
    const std::string log = logs.text();
    EXPECT_NE(log.find("info Migrated password for host h1 to keychain"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HandleTest, EmptyPasswordIsDroppedWithoutKeychainCallOrRewrite) {
    const std::string original = R"({"hosts":[{"id":"h2","name":"b","hostname":"y","username":"u","password":""}]})";
    spit(file(), original);
    CountingWriter writer;
    auto h = load(writer.options(50ms));
    EXPECT_EQ(keychain->writes, 0);
    EXPECT_EQ(*writer.count, 0);
    // An empty password gives no reason to rewrite, so the file keeps its "password" key byte for
    // byte, although the loaded host has no password.
    EXPECT_EQ(slurp(file()), original);
    EXPECT_FALSE(h->lock_blocking()->hosts[0].password);
}

TEST_F(HandleTest, RefusingKeychainWarnsPerHostAndDoesNotRewrite) {
    keychain->refuse = true;
    keychain->items["h4"] = "older";  // an item stored earlier still fills in
    spit(file(), kStoreWithPasswords);
    CountingWriter writer;
    auto h = load(writer.options(50ms));

    EXPECT_EQ(*writer.count, 0);
    // The written form leaves passwords out, so a rewrite after a refused migration would lose the
    // values that the keychain did not take.
    EXPECT_EQ(slurp(file()), kStoreWithPasswords);
    const std::string log = logs.text();
    EXPECT_NE(log.find("warning Failed to migrate password for h1 to keychain: Keychain set failed: The operation "
                       "was refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("warning Failed to migrate password for h4 to keychain"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    auto g = h->lock_blocking();
    // A password that could not be moved is not used from the file either: h1 ends up with none,
    // and h4 gets the keychain's "older" instead of "s3cret-four".
    EXPECT_FALSE(g->hosts[0].password);
    EXPECT_EQ(g->hosts[3].password->reveal(), "older");
}

TEST_F(HandleTest, MissingOrInvalidFileGivesDefaultsWithoutWriting) {
    // The null pointer stands for a missing file, while "" is a file with no content. The cast
    // gives the list one element type, which a bare nullptr would prevent.
    for (const char* text : {(const char*)nullptr, "", "null", "5", "{}x"}) {
        // Clears what the round before left, so that each round starts from its own file or from
        // none.
        std::filesystem::remove(file());
        if (text) spit(file(), text);
        CountingWriter writer;
        auto h = load(writer.options(20ms));
        EXPECT_EQ(*h->lock_blocking(), QuorlAppStore{});
        EXPECT_EQ(*writer.count, 0);
        EXPECT_EQ(std::filesystem::exists(file()), text != nullptr);
    }
    // The unreadable file is kept aside before the next write replaces it.
    EXPECT_EQ(slurp(dir.path() / "app-state.json.invalid"), "{}x");
}

TEST_F(HandleTest, TenSignalsWithinAShortBurstGiveExactlyTwoWrites) {
    CountingWriter writer;
    // The burst takes about 50 ms; the window is wide enough for a loaded machine.
    auto h = load(writer.options(300ms));
    rt.run([&]() -> asio::awaitable<void> {
        asio::steady_timer gap(co_await asio::this_coro::executor);
        for (std::uint32_t i = 1; i <= 10; ++i) {
            {
                // The inner block releases the lock before the 5 ms wait; otherwise it would be
                // held across the suspension and block anyone else who needs the store.
                auto g = co_await h->lock();
                g->preferences.scrollback = i;
                h->signal_changed();
            }
            gap.expires_after(5ms);
            co_await gap.async_wait(asio::use_awaitable);
        }
    });
    ASSERT_TRUE(wait_until([&] { return *writer.count >= 2; }));
    // 700 ms is longer than two windows of 300 ms.
    std::this_thread::sleep_for(700ms);  // a third write would have happened by now
    EXPECT_EQ(*writer.count, 2);
    auto written = parse_app_store(slurp(file()));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->preferences.scrollback, 10u);
}

TEST_F(HandleTest, FlushNowWithPendingChangeWritesTwice) {
    CountingWriter writer;
    auto h = load(writer.options(400ms));
    change(*h, 7);
    // The flush writes before it completes, so the count is 1 straight away. It does not cancel
    // the debounced write, which follows when the 400 ms window ends and makes the count 2.
    rt.run(h->flush_now());
    EXPECT_EQ(*writer.count, 1);
    EXPECT_EQ(parse_app_store(slurp(file()))->preferences.scrollback, 7u);
    ASSERT_TRUE(wait_until([&] { return *writer.count == 2; }));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(*writer.count, 2);
}

TEST_F(HandleTest, RealDebounceWritesAboutHalfASecondAfterTheChange) {
    CountingWriter writer;
    auto h = load(writer.options(AppStoreOptions{}.debounce));
    EXPECT_EQ(AppStoreOptions{}.debounce, 500ms);
    EXPECT_FALSE(std::filesystem::exists(file()));
    // Taken before the change, so the measured time cannot come out shorter than the real delay.
    // Only the lower bound is checked, as a loaded machine may add any amount.
    const auto start = std::chrono::steady_clock::now();
    change(*h, 42);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*writer.count, 0);  // still inside the debounce window
    ASSERT_TRUE(wait_until([&] { return *writer.count == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(parse_app_store(slurp(file()))->preferences.scrollback, 42u);
}

TEST_F(HandleTest, SlowOverlappingWritesEndWithTheNewestSnapshot) {
    // Each write sleeps a random while, so debounced writes and flush_now
    // overlap; the file must never go back to an older snapshot.
    auto last_written = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto went_back = std::make_shared<std::atomic<bool>>(false);
    AppStoreOptions o;
    o.debounce = 5ms;
    o.write_file = [last_written, went_back](const std::filesystem::path& p, std::string_view text) {
        // The write function may run on several threads, and a generator for each thread avoids
        // sharing one without a lock.
        thread_local std::mt19937 rng{std::random_device{}()};
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 8));
        const auto value = parse_app_store(text)->preferences.scrollback;
        // Compared after the sleep, so an older snapshot that was overtaken shows up here: if 12
        // is recorded first and 11 arrives later, the flag is set.
        if (value < last_written->load()) *went_back = true;
        *last_written = value;
        return quorl::write_file_atomic(p, text);
    };
    auto h = load(o);
    std::vector<std::thread> writers;
    std::atomic<std::uint32_t> next{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                rt.run([&]() -> asio::awaitable<void> {
                    auto g = co_await h->lock();
                    g->preferences.scrollback = ++next;  // increases in lock order
                    h->signal_changed();
                });
                // Flushes at i = 0, 5, 10, 15 and 20, which makes 20 flushes over the four
                // threads, mixed with the debounced writes.
                if (i % 5 == 0) rt.run(h->flush_now());
            }
        });
    }
    for (auto& t : writers) t.join();
    // Four threads with 25 changes each bring the counter to 100, so this value marks the newest
    // snapshot.
    ASSERT_TRUE(wait_until([&] { return last_written->load() == 100; }));
    // Leaves time for a late write of an older snapshot to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(*went_back);
    EXPECT_EQ(slurp(file()), app_store_file_text(*h->lock_blocking()));
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(HandleTest, RemovedDataDirectoryGivesWarningsAndKeepsTheStore) {
    CountingWriter writer;
    auto h = load(writer.options(20ms));
    std::filesystem::remove_all(dir.path());
    change(*h, 9);
    // The write fails because its directory is gone, but the attempt is still counted.
    ASSERT_TRUE(wait_until([&] { return *writer.count == 1; }));
    rt.run(h->flush_now());
    ASSERT_TRUE(wait_until([&] { return logs.text().find("Failed to flush") != std::string::npos; }));
    const std::string log = logs.text();
    // The two paths are told apart by their wording: a debounced write logs "write", flush_now
    // logs "flush".
    EXPECT_NE(log.find("warning Failed to write app-state.json: No such file or directory"), std::string::npos)
        << log;
    EXPECT_NE(log.find("warning Failed to flush app-state.json: No such file or directory"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path()));  // never created by the store
    EXPECT_EQ(h->lock_blocking()->preferences.scrollback, 9u);
    // Once the directory is back, the next change lands.
    std::filesystem::create_directories(dir.path());
    // Earlier failures must not stop the store from writing later changes.
    change(*h, 10);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file()); }));
}
