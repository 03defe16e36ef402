// exec and upload over a real sshd.
#include "ssh/connection.hpp"
#include "quorl/base/shell_quote.hpp"
#include "sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <random>

using namespace quorl::app;
using quorl::single_quote;
using namespace quorl::test;

namespace {

// One connection shared by the tests below, opened on first use. A test that broke it would make
// later ones fail too, which is why several tests end with a small command that must still work.
std::shared_ptr<SshConnection> g_conn;

// Throws when the connect fails, which gtest reports as a failure of the calling test. g_conn then
// stays empty, so the next test tries again.
SshConnection& conn(const Sshd& s) {
    if (!g_conn) {
        auto r = block_on(SshConnection::connect(
            SshConfig{"127.0.0.1", s.user, SshAuth{SshAuth::Key{s.key_ed25519, std::nullopt}}, s.port}));
        if (!r) throw std::runtime_error(r.error().message());
        g_conn = *r;
    }
    return *g_conn;
}

// Turns a failed exec into status -1, a value no row of the table expects, with the reason in the
// output.
ExecOutput run(const Sshd& s, const std::string& command) {
    auto r = block_on(conn(s).exec(command));
    if (!r) return ExecOutput{"error: " + r.error().message(), -1};
    return *r;
}

// Releases the connection while gtest shuts down, not later during the destruction of static
// objects.
class Cleanup : public ::testing::Environment {
    void TearDown() override { g_conn.reset(); }
};
// gtest takes ownership of the object, so nothing here deletes it. The variable exists only to run
// the registration before main().
[[maybe_unused]] auto* g_cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

}  // namespace

TEST(SshExec, OutputAndStatusTable) {
    QUORL_NEED_SSHD(s);
    struct Case {
        const char* command;
        // Standard output and standard error together, in order of arrival. The short sleeps in
        // the first command keep the two streams from overtaking each other.
        std::string output;
        // A command ended by a signal is reported the way a shell does it, as 128 plus the signal
        // number: TERM gives 128 + 15 = 143, KILL gives 128 + 9 = 137.
        int status;
    };
    // Bytes that are not valid UTF-8 come back as U+FFFD, which is EF BF BD, one for each bad byte
    // in the printf row. Its expected literal is split before the b because b is a hex digit and
    // would otherwise be read as part of \xBD.
    const Case cases[] = {
        {"echo a; sleep 0.05; echo b >&2; sleep 0.05; echo c; sleep 0.05; echo d >&2", "a\nb\nc\nd\n", 0},
        // The shell exits (exit status sent) before its background child writes.
        {"(sleep 0.3; echo late) & echo early", "early\nlate\n", 0},
        {"printf 'a\\377b\\300'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", 0},
        {"echo out; exit 3", "out\n", 3},
        {"kill -TERM $$", "", 143},
        {"kill -KILL $$", "", 137},
        {"true", "", 0},
    };
    for (const auto& c : cases) {
        auto r = run(*s, c.command);
        EXPECT_EQ(r.output, c.output) << c.command;
        EXPECT_EQ(r.exit_status, c.status) << c.command;
    }
}

TEST(SshExec, LargeOutputArrivesWholeAndTooLargeIsRefused) {
    QUORL_NEED_SSHD(s);
    auto big = run(*s, "head -c 6000000 /dev/zero | tr '\\0' x");
    ASSERT_EQ(big.output.size(), 6000000u);
    EXPECT_EQ(big.output.find_first_not_of('x'), std::string::npos);

    // 67108865 is 64 * 1024 * 1024 + 1, one byte more than 64 MiB. The command must be refused
    // with an error, and the echo after it shows that the shared connection survives.
    auto huge = block_on(conn(*s).exec("head -c 67108865 /dev/zero"));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "Remote command output too large");
    EXPECT_EQ(run(*s, "echo still").output, "still\n");
}

TEST(SshExec, EightConcurrentExecsOnOneConnection) {
    QUORL_NEED_SSHD(s);
    auto& c = conn(*s);
    // A barrier: each command waits (up to 10 s) until all eight have started,
    // so the eight can only all succeed if they run at the same time.
    auto barrier = s->scratch / "barrier";
    // Files left by an earlier repeat would count as started commands and open the barrier too
    // soon.
    sh("rm -rf " + barrier.string());
    // Created as the remote user, because the commands touch their files in it under that account.
    s->as_user("mkdir -p " + single_quote(barrier.string()));
    boost::asio::io_context ctx;
    // Sized before the coroutines start, since each one holds a reference to its element and a
    // growing vector would move them.
    std::vector<std::string> got(8);
    // The coroutine's state comes in as parameters: no captures to outlive.
    auto one = [](SshConnection& c, std::string dir, std::string& out, int i) -> boost::asio::awaitable<void> {
        std::string n = std::to_string(i);
        // The directory arrives already quoted, so joining "/" and the number to it still forms
        // one shell word. 200 rounds of 0.05 s make up the 10 s limit.
        auto r = co_await c.exec("touch " + dir + "/" + n + "; for k in $(seq 200); do [ $(ls " + dir +
                                 " | wc -l) -ge 8 ] && break; sleep 0.05; done; ls " + dir + " | wc -l; echo e" + n +
                                 " >&2");
        out = r ? r->output : r.error().message();
    };
    for (int i = 0; i < 8; ++i)
        boost::asio::co_spawn(ctx, one(c, single_quote(barrier.string()), got[i], i), boost::asio::detached);
    // Returns once all eight coroutines have finished, so the strings they refer to are complete
    // and no longer in use.
    ctx.run();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "8\ne" + std::to_string(i) + "\n");
}

TEST(SshUpload, RandomBytesMatchAndQuotedPathsAreExact) {
    QUORL_NEED_SSHD(s);
    // 5 << 20 is 5242880 bytes. Random data contains zero bytes, newlines and quotes, so any text
    // handling on the way would change the hash. The fixed seed makes every run send the same
    // bytes.
    std::string bytes(5 << 20, '\0');
    std::mt19937_64 rng(42);
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto local = s->root / "upload.bin";
    std::ofstream(local, std::ios::binary) << bytes;
    // sha256sum prints 64 hex digits and then the file name. Only the digits are compared, as the
    // two names differ.
    std::string want = sh_output("sha256sum " + local.string()).substr(0, 64);

    // The apostrophe and the spaces would break an unquoted remote command. upload() gets the raw
    // path, while the sha256sum command has to quote it itself.
    auto path = (s->scratch / "it's a file.bin").string();
    auto up = block_on(conn(*s).upload(bytes, path));
    ASSERT_TRUE(up) << up.error().message();
    auto sum = run(*s, "sha256sum " + single_quote(path));
    EXPECT_EQ(sum.output.substr(0, 64), want);

    auto missing = block_on(conn(*s).upload("x", (s->scratch / "no-dir" / "f").string()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Remote write to '" + (s->scratch / "no-dir" / "f").string() + "' failed with exit code 1");
}

namespace {

// Reads every event to the end of the channel; an optional pause first lets
// output pile up against the inbox limit.
struct Drained {
    std::string data;
    // A list and not a single value, so a status that is missing or delivered twice fails the
    // comparison.
    std::vector<int> statuses;
    int eofs = 0;
};

// Takes the shared_ptr by value, so the channel stays alive for as long as the coroutine runs. The
// loop ends when read() returns an empty value.
boost::asio::awaitable<Drained> drain(std::shared_ptr<InteractiveChannel> ch, std::chrono::milliseconds pause) {
    Drained d;
    if (pause.count() > 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause);
        co_await t.async_wait(boost::asio::use_awaitable);
    }
    while (auto ev = co_await ch->read()) {
        if (ev->kind == ChannelEvent::Kind::Data) d.data += ev->bytes;
        else if (ev->kind == ChannelEvent::Kind::ExitStatus) d.statuses.push_back(ev->exit_status);
        else ++d.eofs;
    }
    co_return d;
}

}  // namespace

TEST(SshInteractive, InputOutputStatusAndEnd) {
    QUORL_NEED_SSHD(s);
    auto ch = block_on(conn(*s).exec_interactive("head -n 2; echo bye >&2; exit 4"));
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE(block_on((*ch)->write("a\n")));
    // head stops after two lines, so the third is written but never echoed. It must not disturb
    // the output or the status.
    ASSERT_TRUE(block_on((*ch)->write("b\nnot read\n")));
    auto d = block_on(drain(*ch, std::chrono::milliseconds(0)));
    EXPECT_EQ(d.data, "a\nb\nbye\n");
    EXPECT_EQ(d.statuses, std::vector<int>{4});
    EXPECT_EQ(d.eofs, 1);
    // The channel has ended but the handle still exists, so a write has to return an error.
    auto late = block_on((*ch)->write("x"));
    EXPECT_FALSE(late);
}

// Nobody reads for the first 500 ms while the command produces 6000000 bytes. Every byte, and the
// exit status after them, must still arrive.
TEST(SshInteractive, SlowReaderLosesNothing) {
    QUORL_NEED_SSHD(s);
    auto ch = block_on(conn(*s).exec_interactive("head -c 6000000 /dev/zero | tr '\\0' y"));
    ASSERT_TRUE(ch) << ch.error().message();
    auto d = block_on(drain(*ch, std::chrono::milliseconds(500)));
    EXPECT_EQ(d.data.size(), 6000000u);
    EXPECT_EQ(d.data.find_first_not_of('y'), std::string::npos);
    EXPECT_EQ(d.statuses, std::vector<int>{0});
}

TEST(SshInteractive, DroppingTheHandleClosesTheChannel) {
    QUORL_NEED_SSHD(s);
    {
        // The remote sleep is still running when the handle goes out of scope. The next command
        // then has to work on the same connection without waiting for it.
        auto ch = block_on(conn(*s).exec_interactive("sleep 30"));
        ASSERT_TRUE(ch) << ch.error().message();
    }
    EXPECT_EQ(run(*s, "echo after").output, "after\n");
}
