// The daemon client against a scripted fake daemon: id matching, reader
// bounds, back-pressure from the event queue, authentication and loss of the
// connection.
#include "local/daemon_client.hpp"
#include "local/event_queue.hpp"
#include "core/runtime.hpp"

#include "support/fake_daemon.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace quorl::protocol;

namespace {

// The client runs on the two runtime threads while the test body plays the daemon on its own
// thread, so a step that blocks in the fake does not hold up the client.
class DaemonClientTest : public ::testing::Test {
protected:
    DaemonClientTest() : runtime(2), events(std::make_shared<EventQueue>(runtime.executor())) {}

    // Connects while the fake serves the handshake on this thread.
    std::shared_ptr<DaemonClient> connect_authed(FakeDaemon& fake, FakeConn& conn_out) {
        // Started before accept_authed() and collected after it, because connect() finishes only
        // once the fake has answered the handshake.
        auto fut = start(runtime.executor(), DaemonClient::connect(fake.socket_path, events));
        conn_out = fake.accept_authed();
        auto result = fut.get().value();
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
        return result.ok() ? result.value() : nullptr;
    }

    // The single data byte tells requests apart on the daemon's side, since they share one default
    // Uuid.
    static Request write_request(std::uint8_t marker) {
        return Request(Request::SessionWrite{Uuid{}, {marker}});
    }

    std::future<std::optional<quorl::Result<Response>>> send(std::shared_ptr<DaemonClient> c, Request r) {
        return start(runtime.executor(), c->request(std::move(r)));
    }

    TempDir dir;
    Runtime runtime;
    // Declared after runtime because its executor comes from there. Members are destroyed in
    // reverse, so the fixture lets go of the queue first.
    std::shared_ptr<EventQueue> events;
};

// An error or a reply of another kind gives all ones, which fails the comparison with the expected
// count instead of dereferencing null.
std::uint64_t written_bytes(const quorl::Result<Response>& r) {
    if (!r.ok()) return ~0ull;
    auto* w = r->get_if<Response::Written>();
    return w ? w->bytes : ~0ull;
}

// A zero wait only polls. Tests pass a longer one to show that a reply is still being held back.
bool ready(auto& fut, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return fut.wait_for(wait) == std::future_status::ready;
}

}  // namespace

TEST_F(DaemonClientTest, ConcurrentRequestsGetIncreasingIdsAndTheirOwnReplies) {
    FakeDaemon fake(dir.path());
    FakeConn conn(-1);
    auto client = connect_authed(fake, conn);
    ASSERT_TRUE(client);
    // The handshake leaves the counter at 1, and the id checks below rely on that.
    EXPECT_EQ(client->next_id(), 1u);

    std::vector<std::future<std::optional<quorl::Result<Response>>>> futs;
    for (std::uint8_t m = 0; m < 3; ++m) futs.push_back(send(client, write_request(m)));

    // The requests run concurrently and may reach the wire in any order, so the marker of each id
    // is read from the frame and not assumed.
    std::map<std::uint32_t, std::uint8_t> marker_of_id;
    for (int i = 0; i < 3; ++i) {
        std::uint32_t id = 0;
        auto req = conn.read_request(&id);
        marker_of_id[id] = req.get_if<Request::SessionWrite>()->data.at(0);
    }
    ASSERT_EQ(marker_of_id.size(), 3u);
    // Three distinct ids with 1 as the lowest and 3 as the highest can only be 1, 2 and 3.
    EXPECT_EQ(marker_of_id.begin()->first, 1u);
    EXPECT_EQ(marker_of_id.rbegin()->first, 3u);

    // Replies in the opposite order, each naming its request's marker.
    for (auto it = marker_of_id.rbegin(); it != marker_of_id.rend(); ++it) {
        // The request with marker 2 is answered with 102 whatever its id, so a reply given to the
        // wrong caller shows up as a wrong count.
        conn.send_response(it->first, Response(Response::Written{100u + it->second}));
    }
    for (std::uint8_t m = 0; m < 3; ++m) EXPECT_EQ(written_bytes(futs[m].get().value()), 100u + m);
}

TEST_F(DaemonClientTest, UnknownReplyIdsAndRequestFramesAreSkipped) {
    FakeDaemon fake(dir.path());
    FakeConn conn(-1);
    auto client = connect_authed(fake, conn);
    ASSERT_TRUE(client);
    auto fut = send(client, write_request(7));
    std::uint32_t id = 0;
    conn.read_request(&id);
    conn.send_response(999, Response(Response::Written{1}));  // nobody waits for 999
    // Carries the id that is being waited for but the wrong kind, so a client that matched on the
    // id alone would complete the request here.
    conn.send_raw(Frame::request(id, Request(Request::SessionList{})).value().encode());  // kind 1
    EXPECT_FALSE(ready(fut, std::chrono::milliseconds(50)));
    conn.send_response(id, Response(Response::Written{42}));
    EXPECT_EQ(written_bytes(fut.get().value()), 42u);
    EXPECT_TRUE(client->connected());
}

TEST_F(DaemonClientTest, FrameLengthBounds) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    // The cases sit on both edges of the legal range: 5 and 16777216 pass, 4 and 16777217 do not.
    // The length counts five bytes besides the filler, so 5 has none and 16777216 has 16777211.
    for (Case c : {Case{5, true}, Case{16'777'216, true}, Case{4, false}, Case{16'777'217, false}}) {
        SCOPED_TRACE(c.length);
        // Each case gets its own directory, daemon and client, because a refused length ends the
        // connection.
        TempDir d;
        FakeDaemon fake(d.path());
        FakeConn conn(-1);
        auto client = connect_authed(fake, conn);
        ASSERT_TRUE(client);
        auto fut = send(client, write_request(1));
        std::uint32_t id = 0;
        conn.read_request(&id);
        // A request frame (ignored) of the given length; filler only when it is legal.
        conn.send_frame_header(c.length, 1, 0, c.accepted ? c.length - 5 : 0);
        // A reply that arrives behind the filler shows that the reader skipped exactly the stated
        // length and is still in step with the frames.
        if (c.accepted) {
            conn.send_response(id, Response(Response::Written{5}));
            EXPECT_EQ(written_bytes(fut.get().value()), 5u);
            EXPECT_TRUE(client->connected());
        } else {
            auto r = fut.get().value();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), "Daemon connection lost");
            EXPECT_FALSE(client->connected());
        }
    }
}

TEST_F(DaemonClientTest, FullEventQueueHoldsBackTheReplyBehindIt) {
    // Room for ten events of 1000 output bytes.
    events = std::make_shared<EventQueue>(runtime.executor(), 10 * event_weight(Event(Event::Output{{}, std::vector<std::uint8_t>(1000)})));
    // The small queue has to be in place before connect_authed(), which hands it to the client.
    FakeDaemon fake(dir.path());
    FakeConn conn(-1);
    auto client = connect_authed(fake, conn);
    ASSERT_TRUE(client);
    auto fut = send(client, write_request(1));
    std::uint32_t id = 0;
    conn.read_request(&id);
    const Uuid session = Uuid::random_v4();
    // The capacity is 10 * 1064 = 10640 bytes, so events 0 to 9 fill the queue and event 10 has to
    // wait. The fill byte is the event's number, which lets the order be checked later.
    for (int i = 0; i < 11; ++i) conn.send_event(Event(Event::Output{session, std::vector<std::uint8_t>(1000, std::uint8_t(i))}));
    conn.send_response(id, Response(Response::Written{9}));

    ASSERT_TRUE(wait_until([&] { return events->size() >= 10; }));
    // The reader holds the 11th event and reads nothing further: nothing dropped.
    EXPECT_FALSE(ready(fut, std::chrono::milliseconds(200)));
    EXPECT_EQ(events->size(), 10u);
    // Taking one event frees 1064 bytes, enough for the waiting eleventh. The reader can then go
    // on to the reply.
    auto first = run(runtime.executor(), events->receive());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->get_if<Event::Output>()->data, std::vector<std::uint8_t>(1000, 0));
    EXPECT_EQ(written_bytes(fut.get().value()), 9u);
    // Order kept: every later event comes, in order.
    for (int i = 1; i < 11; ++i) {
        auto next = run(runtime.executor(), events->receive());
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->get_if<Event::Output>()->data, std::vector<std::uint8_t>(1000, std::uint8_t(i)));
    }
}

TEST_F(DaemonClientTest, AuthenticationFailures) {
    {
        // The token is sent exactly as read: a trailing newline is refused.
        FakeDaemon fake(dir.path(), std::string(FakeDaemon::kToken) + "\n");
        auto fut = start(runtime.executor(), DaemonClient::connect(fake.socket_path, events));
        auto conn = fake.accept();
        EXPECT_FALSE(conn.serve_auth(FakeDaemon::kToken));
        auto r = fut.get().value();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Daemon auth failed: permission denied: Authentication failed");
    }
    {
        TempDir d;
        FakeDaemon fake(d.path());
        std::filesystem::remove(fake.token_path);
        auto fut = start(runtime.executor(), DaemonClient::connect(fake.socket_path, events));
        // The connection is made even though the token is missing, so accept() returns and the
        // fake can check that no frame follows.
        auto conn = fake.accept();
        auto r = fut.get().value();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Failed to read daemon auth token: " + fake.token_path.string());
        EXPECT_FALSE(conn.read_frame().has_value()) << "nothing may be sent without a token";
    }
    {
        TempDir d;
        // No fake listens in this directory, so there is no handshake to serve and the call can
        // simply be run to its end.
        auto r = run(runtime.executor(), DaemonClient::connect(d.path() / "daemon.sock", events));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Failed to connect to daemon: " + (d.path() / "daemon.sock").string());
    }
}

TEST_F(DaemonClientTest, SilentDaemonTimesOut) {
    FakeDaemon fake(dir.path());
    auto fut = start(runtime.executor(),
                     DaemonClient::connect(fake.socket_path, events, {std::chrono::milliseconds(100)}));
    auto conn = fake.accept();  // accepts and never answers
    // conn is still open at this point, so the failure comes from the 100 ms limit and not from a
    // closed connection.
    auto r = fut.get().value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Daemon did not answer: " + fake.socket_path.string());
}

TEST_F(DaemonClientTest, LostConnectionFailsWaitingAndLaterRequests) {
    FakeDaemon fake(dir.path());
    FakeConn conn(-1);
    auto client = connect_authed(fake, conn);
    ASSERT_TRUE(client);
    auto fut = send(client, write_request(1));
    // Reading the request first makes sure it has been sent and is waiting when the connection
    // closes.
    conn.read_request();
    conn.close();  // the daemon dies mid-request
    auto r = fut.get().value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Daemon connection lost");
    // The second round shows that a failed request leaves the client in the same lost state.
    for (int i = 0; i < 2; ++i) {
        auto later = send(client, write_request(2)).get().value();
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error().message(), "Daemon connection lost");
    }
    // The queue ends, so the event dispatcher ends too.
    EXPECT_FALSE(run(runtime.executor(), events->receive()).has_value());
}

TEST_F(DaemonClientTest, TokenGoesOnlyToOurOwnUser) {
    // Giving a file to another user and switching the child's user id both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    {
        // A socket file that belongs to someone else.
        FakeDaemon fake(dir.path());
        ASSERT_EQ(::chown(fake.socket_path.c_str(), 65534, 65534), 0);
        auto fut = start(runtime.executor(), DaemonClient::connect(fake.socket_path, events));
        auto conn = fake.accept();
        auto r = fut.get().value();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "Daemon socket " + fake.socket_path.string() + " is not owned by the current user");
        EXPECT_FALSE(conn.read_frame().has_value()) << "the token must not be sent";
    }
    {
        // Our socket file, but the listener runs as another user.
        TempDir d;
        const auto sock = d.path() / "daemon.sock";
        std::ofstream(d.path() / "daemon.token") << FakeDaemon::kToken;
        // The child writes to this pipe after listen(), so the parent does not try to connect
        // before the socket accepts connections.
        int ready_pipe[2];
        ASSERT_EQ(::pipe(ready_pipe), 0);
        pid_t child = ::fork();
        // The child leaves through _exit() on each path, so the fixture and test framework it
        // inherited are not torn down a second time.
        if (child == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
            // Binding before the switch of user leaves the socket file owned by the test's user,
            // so the ownership check passes and the check on the listener is the one reached.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
            // The group goes first, since setgid() would be refused once root is given up. Both
            // come before listen() because Linux reports a listener's credentials as they were at
            // that call.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            if (::listen(fd, 4) != 0) ::_exit(1);
            (void)!::write(ready_pipe[1], "r", 1);
            int c = ::accept(fd, nullptr, nullptr);
            char buf[256];
            // Returns 0 when the client closes without sending, and a positive count if even part
            // of a token arrives.
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            ::_exit(n > 0 ? 3 : 0);  // 3: it received the token
        }
        ::close(ready_pipe[1]);
        char b;
        // The parent's write end is closed above, so a child that fails early makes read() return
        // 0 and the test fail instead of hanging.
        ASSERT_EQ(::read(ready_pipe[0], &b, 1), 1);
        ::close(ready_pipe[0]);
        auto r = run(runtime.executor(), DaemonClient::connect(sock, events));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Daemon at " + sock.string() + " runs as another user");
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        // Failed setup exits with 1 and received bytes with 3, so 0 means that the child got past
        // listen() and was sent nothing.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
