// The SFTP client against an in-process fake server that answers each request
// as a test says: out of order, oversized, with an id never sent, truncated,
// or not at all.
#include "ssh/sftp_session.hpp"

#include <quorl/async/block_on.hpp>
#include <quorl/async/runtime.hpp>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

using namespace quorl::app;
using namespace quorl::app::sftp;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A client request after parsing; fields holds the bytes that follow the id, without length, type
// or id.
struct Request {
    std::uint8_t type;
    std::uint32_t id;
    std::string fields;
};

// Builds a reply from a type, an id and fields that are already encoded. The Writer sees only the
// id, so its length prefix is too small and is patched here. With 4 bytes of fields, p has 9 bytes
// and the total becomes 9 - 4 + 4 = 9, since the length does not count its own 4 bytes.
std::string reply(std::uint8_t type, std::uint32_t id, std::string fields) {
    std::string p = Writer(type).u32(id).finish();
    std::uint32_t total = static_cast<std::uint32_t>(p.size() - 4 + fields.size());
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((total >> (24 - 8 * i)) & 0xff);
    return p + fields;
}

std::string name_reply(std::uint32_t id, const std::string& name) {
    // A name reply with a count of one, the short and the long name, and attribute flags of 0.
    // Writer(0) serves only as an encoder: substr(5) cuts off its 4 length bytes and its type
    // byte, leaving bare fields for reply.
    return reply(kName, id, Writer(0).u32(1).str(name).str(name).u32(0).finish().substr(5));
}

std::string status_reply(std::uint32_t id, std::uint32_t code, const std::string& msg) {
    // The empty string at the end is the language tag, which a status reply carries after its
    // message.
    return reply(kStatus, id, Writer(0).u32(code).str(msg).str("").finish().substr(5));
}

// The server side: each batch of requests written by the client goes to
// `answer`, whose returned bytes the client then reads.
class FakeServer final : public SftpTransport {
public:
    using Answer = std::function<std::string(const std::vector<Request>&)>;
    // The channel holds up to 1024 sends, so an answer can be queued from within write before the
    // client reads it.
    explicit FakeServer(asio::any_io_executor ex) : out_(ex, 1024) {}
    Answer answer;

    asio::awaitable<std::optional<std::string>> read() override {
        auto [ec, bytes] = co_await out_.async_receive(asio::as_tuple(asio::use_awaitable));
        // A closed channel looks to the client like the end of the stream. Replies queued before
        // close are still delivered first.
        if (ec) co_return std::nullopt;
        co_return bytes;
    }
    asio::awaitable<quorl::Result<void>> write(std::string bytes) override {
        std::vector<Request> reqs;
        std::size_t at = 0;
        // One write may carry several packets, so the loop walks them by their length prefixes. It
        // needs at least 5 bytes, the length and the type, to look at the next one.
        while (at + 5 <= bytes.size()) {
            std::uint32_t len = be32(bytes.data() + at);
            auto type = static_cast<std::uint8_t>(bytes[at + 4]);
            if (type == kInit) {
                // The init packet has no id and is answered here, not by answer, so a test sees
                // only requests made after the handshake. The extension follows the version as a
                // pair of name and value.
                send(Writer(kVersion).u32(3).str("posix-rename@openssh.com").str("1").finish());
            } else {
                // len covers the type byte, the 4-byte id and the fields, hence len - 5 bytes of
                // fields starting 9 bytes into the packet.
                reqs.push_back({type, be32(bytes.data() + at + 5), bytes.substr(at + 9, len - 5)});
            }
            at += 4 + len;
        }
        if (!reqs.empty()) {
            // The lock is held while answer runs, so an answer may call send or close, which do
            // not take it, but calling seen from there would deadlock.
            std::lock_guard lock(mu_);
            seen_ += reqs.size();
            if (answer) send(answer(reqs));
        }
        co_return quorl::Result<void>{};
    }
    void close() override { out_.close(); }
    void send(std::string bytes) {
        // An empty string means that no reply is sent, which is how a test leaves a request
        // unanswered.
        if (!bytes.empty()) out_.try_send(boost::system::error_code{}, std::move(bytes));
    }
    std::size_t seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> out_;
    std::mutex mu_;
    std::size_t seen_ = 0;
};

// Starts a real session over the fake server. rt is declared before server and so is destroyed
// after it, which the server's channel needs because it uses the runtime's executor.
class SftpFake : public ::testing::Test {
protected:
    quorl::async::Runtime rt{2};
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(rt.executor());

    // Returns null after recording a failure, so each test asserts the pointer before using it.
    std::shared_ptr<SftpSession> start(SftpOptions o = {}) {
        auto s = quorl::async::block_on(rt.executor(), SftpSession::start(server, o));
        EXPECT_TRUE(s) << s.error().message();
        return s ? *s : nullptr;
    }
    template <class T>
    T run(asio::awaitable<T> aw) {
        // Blocks the test thread until the runtime's threads have finished the coroutine, so
        // locals captured by reference in an answer stay valid for the call.
        return quorl::async::block_on(rt.executor(), std::move(aw));
    }
};

}  // namespace

TEST_F(SftpFake, HandshakeKeepsExtensions) {
    auto s = start();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->has_extension("posix-rename@openssh.com"));
    EXPECT_FALSE(s->has_extension("statvfs@openssh.com"));
}

TEST_F(SftpFake, RepliesOutOfOrderFindTheirRequests) {
    server->answer = [](const std::vector<Request>& reqs) {
        std::string out;
        // Replies to the batch back to front; each one can be matched to its request only through
        // the id.
        for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
            Reader r(it->fields);
            out += name_reply(it->id, "/abs/" + std::string(*r.str()));
        }
        return out;
    };
    auto s = start();
    ASSERT_TRUE(s);
    // The session is passed as a parameter and not captured, because parameters are copied into
    // the coroutine frame while captures stay in the lambda object.
    auto both = run([](std::shared_ptr<SftpSession> s) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::pair<std::uint8_t, std::string>> batch;
        for (const char* p : {"a", "b", "c"}) batch.emplace_back(kRealpath, Writer(0).str(p).finish().substr(5));
        auto pending = co_await s->send_batch(std::move(batch));
        std::vector<std::string> names;
        for (auto& p : pending) {
            auto r = co_await s->wait(p);
            Reader rd(r->body);
            // Skips the count of names, which comes before the first name in the body.
            rd.u32();
            names.emplace_back(*rd.str());
        }
        co_return names;
    }(s));
    EXPECT_EQ(both, (std::vector<std::string>{"/abs/a", "/abs/b", "/abs/c"}));
}

// The server's message follows the status name, unless it only repeats it
// (OpenSSH sends "Permission denied" for status 3): then the name stands alone.
TEST_F(SftpFake, ServerStatusMessageIsKeptButNotRepeated) {
    struct Case {
        std::uint32_t code;
        std::string message, want;
    } cases[] = {
        {kPermissionDenied, "Denied by policy", "Permission denied: Denied by policy"},
        {kPermissionDenied, "Permission denied", "Permission denied"},
        {kFailure, "failure", "Failure"},
        {kFailure, "", "Failure"},
    };
    auto s = start();
    ASSERT_TRUE(s);
    for (const auto& k : cases) {
        // Each turn replaces the answer, which refers to k. The request finishes before the turn
        // ends, so the reference is never used after its row. The "failure" row shows that the
        // comparison with the status name ignores case.
        server->answer = [&](const std::vector<Request>& reqs) { return status_reply(reqs[0].id, k.code, k.message); };
        auto r = run(s->stat("/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, k.code);
        EXPECT_EQ(r.error().message, k.want) << k.message;
    }
}

// Replies that break the session, and what the waiting request and a later one see.
TEST_F(SftpFake, BrokenRepliesEndTheSession) {
    // close_after ends the stream straight after the bytes, and error is the expected start of the
    // message, not necessarily all of it.
    struct Case {
        const char* what;
        std::function<std::string(std::uint32_t id)> bytes;
        bool close_after;
        std::string error;
    };
    // The oversized reply has only its length changed, so the client must refuse it on the prefix
    // instead of waiting for 4194305 bytes. The cut reply keeps 10 bytes: length, type, id and one
    // byte of the count. The last one claims a length of 2, less than the 5 bytes of type and id,
    // and needs an explicit size because of its zero bytes.
    const std::vector<Case> cases = {
        {"oversized",
         [](std::uint32_t id) {
             std::string p = name_reply(id, "x");
             std::uint32_t huge = kMaxPacket + 1;
             for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((huge >> (24 - 8 * i)) & 0xff);
             return p;
         },
         false, "Limit exceeded: SFTP packet of 4194305 bytes (at most 4194304)"},
        {"wrong id", [](std::uint32_t id) { return name_reply(id + 100, "x"); }, false,
         "I/O: SFTP reply with unknown id "},
        {"stream ends mid-reply", [](std::uint32_t id) { return name_reply(id, "/abs").substr(0, 10); }, true,
         "I/O: SFTP connection closed in the middle of a reply"},
        {"length below the header", [](std::uint32_t) { return std::string("\0\0\0\2\x68\0", 6); }, false,
         "I/O: Malformed SFTP packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs its own server and session, since the row ends the session.
        auto srv = std::make_shared<FakeServer>(rt.executor());
        srv->answer = [&c](const std::vector<Request>& reqs) { return c.bytes(reqs[0].id); };
        auto made = quorl::async::block_on(rt.executor(), SftpSession::start(srv, {}));
        ASSERT_TRUE(made);
        auto s = *made;
        if (c.close_after) {
            // Copied first because the new answer replaces srv->answer; calling that member from
            // inside would recurse.
            auto old = srv->answer;
            // The server outlives the case; holding it here would make a cycle.
            srv->answer = [old, server = srv.get()](const std::vector<Request>& reqs) {
                server->send(old(reqs));
                server->close();
                return std::string();
            };
        }
        auto r = run(s->realpath("."));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
        EXPECT_FALSE(s->alive());
        // A request made after the break fails with the stored error of the first one, so the
        // cause is not lost.
        auto later = run(s->realpath("."));
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, r.error().message);
    }
}

TEST_F(SftpFake, TruncatedFieldsFailOnlyThatRequest) {
    int n = 0;
    server->answer = [&n](const std::vector<Request>& reqs) {
        // The packet's own length is right and only the string inside claims 9 bytes where 1
        // follows. The stream therefore stays in step, and the session can go on with the next
        // request.
        if (n++ == 0) return reply(kHandle, reqs[0].id, std::string("\0\0\0\x09h", 5));  // string longer than the packet
        return name_reply(reqs[0].id, "/home/x");
    };
    auto s = start();
    ASSERT_TRUE(s);
    auto r = run(s->open("/f", kFxRead));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "I/O: Malformed SFTP reply");
    EXPECT_TRUE(s->alive());
    auto next = run(s->realpath("."));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, "/home/x");
}

TEST_F(SftpFake, TimeOutThenTheLateReplyIsDropped) {
    std::vector<std::uint32_t> unanswered;
    std::mutex mu;
    server->answer = [&](const std::vector<Request>& reqs) {
        // The answer runs on the runtime's threads, so the list it shares is guarded.
        std::lock_guard lock(mu);
        if (unanswered.empty()) {
            unanswered.push_back(reqs[0].id);
            return std::string();
        }
        return name_reply(reqs[0].id, "/second");
    };
    SftpOptions o;
    o.request_timeout = 200ms;
    auto s = start(o);
    ASSERT_TRUE(s);
    auto r = run(s->realpath("."));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Timeout");
    // The answer to the abandoned request arrives late; it ends nothing.
    server->send(name_reply(unanswered[0], "/late"));
    // The late reply is queued ahead of this one, so the client has to recognise the id it gave up
    // on; an id it never sent would end the session.
    auto next = run(s->realpath("."));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, "/second");
    EXPECT_TRUE(s->alive());
}

TEST_F(SftpFake, ReadStreamKeepsOrderAcrossShortReads) {
    std::string file(300000, '\0');
    // i * 7 alone would repeat every 256 bytes. The second term shifts the pattern, so blocks put
    // together in the wrong order show up in the comparison.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + i / 251);
    server->answer = [&file](const std::vector<Request>& reqs) {
        std::string out;
        for (const auto& q : reqs) {
            Reader r(q.fields);
            // Skips the file handle, which precedes the offset and the length.
            r.str();
            auto off = *r.u64();
            auto len = *r.u32();
            if (off >= file.size()) {
                out += status_reply(q.id, kEof, "End of file");
                continue;
            }
            // A request for 32768 bytes at offset 5 gets only bytes 5 to 10004, so the stream has
            // to fetch the gap from 10005 before it hands out later data.
            len = std::min<std::uint32_t>(len, 10000);  // a server that caps reads
            out += reply(kData, q.id, Writer(0).str(file.substr(off, len)).finish().substr(5));
        }
        return out;
    };
    auto s = start();
    ASSERT_TRUE(s);
    auto got = run([](std::shared_ptr<SftpSession> s) -> asio::awaitable<std::string> {
        // Reading starts at offset 5, hence the substr(5) below, and 1u << 30 is far beyond the
        // file, so the end is found through kEof.
        SftpReadStream rs(s, "h", 5, 1u << 30, 32768, 8);
        std::string all;
        for (;;) {
            auto b = co_await rs.next();
            // An empty block marks the end. An error also stops the loop, and the missing bytes
            // then fail the comparison.
            if (!b || b->empty()) break;
            all += *b;
        }
        co_return all;
    }(s));
    EXPECT_EQ(got, file.substr(5));
}
