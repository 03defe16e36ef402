// The connection cache against a real sshd: hits, misses and stale entries
// counted from the server's "Accepted" lines.
#include "core/log.hpp"
#include "remote/connection_cache.hpp"
#include <quorl/async/with_timeout.hpp>
#include "sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <mutex>

using namespace quorl::app;
using namespace quorl::test;
using namespace std::chrono_literals;

namespace {

// Drives ConnectionCache through real logins and judges each call in two ways: pointer equality
// shows whether a connection was shared, and the accepted logins in the server's log show whether
// a new one was made. Counts are compared with a baseline taken in the same test, so logins
// already in the log do not matter. A Relay in front of the server provides a second port, or a
// host that stops answering. A port of 0 in key_config means the server's own.
SshConfig key_config(const Sshd& s, std::uint16_t port = 0) {
    return SshConfig{"127.0.0.1", s.user, SshAuth{SshAuth::Key{s.key_ed25519, std::nullopt}}, port ? port : s.port};
}

// Logins counted from the server's log, waiting for at least n of them.
int accepted(const Sshd& s, int n = 0) { return s.wait_log({"Accepted publickey for", "Accepted password for"}, n); }

}  // namespace

TEST(ConnectionCache, HitMissAndStale) {
    QUORL_NEED_SSHD(s);
    ConnectionCache m;
    int before = accepted(*s);
    auto first = block_on(m.get_or_connect("h1", key_config(*s)));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(accepted(*s, before + 1), before + 1);

    auto hit = block_on(m.get_or_connect("h1", key_config(*s)));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->get(), first->get());
    // A hit adds no login. With n left at 0 there is nothing to wait for, so the count is read as
    // it stands.
    EXPECT_EQ(accepted(*s), before + 1);

    // A connection that has ended fails its probe and is replaced.
    ASSERT_TRUE(block_on((*first)->disconnect()));
    auto fresh = block_on(m.get_or_connect("h1", key_config(*s)));
    ASSERT_TRUE(fresh) << fresh.error().message();
    // first still owns the ended connection, so its address cannot have been reused and a
    // different pointer does mean a new object.
    EXPECT_NE(fresh->get(), first->get());
    EXPECT_EQ(accepted(*s, before + 2), before + 2);
}

TEST(ConnectionCache, ChangedSettingsReconnect) {
    QUORL_NEED_SSHD(s);
    ConnectionCache m;
    Relay relay(s->port);
    int before = accepted(*s);
    auto a = block_on(m.get_or_connect("h2", key_config(*s)));
    ASSERT_TRUE(a);
    // Waits for the first login to reach the log before taking the new baseline; arriving late, it
    // would be counted as the second one.
    before = accepted(*s, before + 1);
    // Same host id, another port (the user edited the host): a new connection.
    auto b = block_on(m.get_or_connect("h2", key_config(*s, relay.port())));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(a->get(), b->get());
    EXPECT_EQ(accepted(*s, before + 1), before + 1);
}

TEST(ConnectionCache, MethodIsPartOfTheKeyThePasswordIsNot) {
    QUORL_NEED_ROOT_SSHD(s);
    ConnectionCache m;
    auto b = block_on(m.get_or_connect("h5", key_config(*s)));
    ASSERT_TRUE(b);
    SshConfig pw{"127.0.0.1", s->user, SshAuth{SshAuth::Password{quorl::Secret(s->password)}}, s->port};
    // A password inside the key would also make every password change look like changed settings.
    EXPECT_EQ(connection_settings_key(pw).find(s->password), std::string::npos);
    auto c = block_on(m.get_or_connect("h2", pw));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_NE(c->get(), b->get());
    SshConfig other_pw = pw;
    other_pw.auth = SshAuth{SshAuth::Password{quorl::Secret("a different one")}};
    auto d = block_on(m.get_or_connect("h2", other_pw));  // cached: the password is no key
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get(), c->get());
}

TEST(ConnectionCache, TwoParallelFirstCallsShareOneConnection) {
    QUORL_NEED_SSHD(s);
    ConnectionCache m;
    int before = accepted(*s);
    boost::asio::io_context ctx;
    std::shared_ptr<SshConnection> got[2];
    // Everything the coroutine uses is a parameter: captures would live in the lambda object, not
    // in the coroutine frame.
    auto call = [](ConnectionCache& m, SshConfig cfg, std::shared_ptr<SshConnection>& out)
        -> boost::asio::awaitable<void> {
        auto r = co_await m.get_or_connect("h3", std::move(cfg));
        if (r) out = *r;
    };
    // Both calls are queued before the context runs, so the second starts as soon as the first
    // suspends, before any connection is cached.
    for (auto& g : got) boost::asio::co_spawn(ctx, call(m, key_config(*s), g), boost::asio::detached);
    ctx.run();
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_EQ(got[0].get(), got[1].get());
    EXPECT_EQ(accepted(*s, before + 1), before + 1);
}

TEST(ConnectionCache, ADeadHostDoesNotHoldBackAnother) {
    QUORL_NEED_SSHD(s);
    ConnectionOptions o;
    // Bounds the dead host's call: up to 2 s for the probe, then up to 1 s for the new connect.
    o.probe_timeout = 2s;
    o.timings.connect = 1s;
    ConnectionCache m(o);
    Relay relay(s->port);
    // Both hosts are cached while the relay still passes data, so the later calls go through the
    // probe and not a first connect.
    ASSERT_TRUE(block_on(m.get_or_connect("dead", key_config(*s, relay.port()))));
    ASSERT_TRUE(block_on(m.get_or_connect("alive", key_config(*s))));
    relay.pause();

    std::vector<std::string> order;
    std::mutex mu;
    set_log_sink([&](LogLevel, const std::string& line) {
        std::lock_guard lock(mu);
        if (line.starts_with("Cached SSH connection")) order.push_back(line);
    });
    boost::asio::io_context ctx;
    auto call = [](ConnectionCache& m, std::string id, SshConfig cfg, std::vector<std::string>& order,
                   std::mutex& mu) -> boost::asio::awaitable<void> {
        auto r = co_await m.get_or_connect(id, std::move(cfg));
        // Locked only after the co_await. Held across it, the mutex would block the sink and the
        // other coroutine, which runs on this same thread.
        std::lock_guard lock(mu);
        order.push_back(id + (r ? " ok" : " failed"));
    };
    boost::asio::co_spawn(ctx, call(m, "dead", key_config(*s, relay.port()), order, mu), boost::asio::detached);
    boost::asio::co_spawn(ctx, call(m, "alive", key_config(*s), order, mu), boost::asio::detached);
    ctx.run();
    // The sink refers to order and mu, so it goes before order is read without the lock and before
    // both leave scope.
    set_log_sink({});
    // The live host answers while the dead one's probe waits out its limit;
    // then the dead host is reported stale and reconnected (through the frozen relay it fails).
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "alive ok");
    EXPECT_EQ(order[1], "Cached SSH connection for dead is stale, reconnecting");
    EXPECT_EQ(order[2], "dead failed");
}

TEST(ConnectionCache, ProbeVerdicts) {
    struct Case {
        quorl::Result<ExecOutput> result;
        bool fresh;
    };
    // Fresh means exit status 0 and output that is exactly "ok" once surrounding whitespace is
    // cut. "Welcome!\nok" fails although its last line matches, and an error instead of output
    // counts as stale.
    const Case cases[] = {
        {ExecOutput{"ok", 0}, true},
        {ExecOutput{"ok\n", 0}, true},
        {ExecOutput{"  ok  ", 0}, true},
        {ExecOutput{"OK", 0}, false},
        {ExecOutput{"ok ok", 0}, false},
        {ExecOutput{"Welcome!\nok", 0}, false},
        {ExecOutput{"ok", 1}, false},
        {quorl::Error("Failed to open SSH channel"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_is_fresh(c.result), c.fresh);
}

TEST(AsyncTools, TimeoutAbandonsAnExecAndTheConnectionGoesOn) {
    QUORL_NEED_SSHD(s);
    ConnectionCache m;
    auto c = block_on(m.get_or_connect("h4", key_config(*s)));
    ASSERT_TRUE(c);
    auto slow = (*c)->exec("sleep 5; echo late");
    auto r = block_on(quorl::async::with_timeout(std::move(slow), 200ms));
    EXPECT_FALSE(r.has_value());
    auto next = block_on((*c)->exec("echo next"));
    ASSERT_TRUE(next);
    // The exact match also shows that nothing of the abandoned command's output ends up in this
    // one.
    EXPECT_EQ(next->output, "next\n");
}
