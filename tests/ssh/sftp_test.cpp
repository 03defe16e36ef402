// Our SFTP client against OpenSSH's SFTP server behind the real sshd: the
// requests the file commands use, pipelined reads, the session cache and
// the remote file reader of the stream route.
#include "files/remote_file.hpp"
#include "files/sftp_cache.hpp"
#include "remote/connection_cache.hpp"
#include "sshd_fixture.hpp"

#include <quorl/async/block_on.hpp>
#include <quorl/async/runtime.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace quorl::app;
using namespace quorl::app::files;
using namespace quorl::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Builds the settings that the fixture's sshd accepts. Tests that need a refusal copy this and
// swap only the auth member, so the key is the sole difference between a working and a failing
// config.
SshConfig key_config(const Sshd& s) {
    return SshConfig{"127.0.0.1", s.user, SshAuth{SshAuth::Key{s.key_ed25519, std::nullopt}}, s.port};
}

class Sftp : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so runtimes are not shared between
    // tests. As a member it also outlives the locals of the test body: connections, sessions and
    // caches are destroyed before it.
    quorl::async::Runtime rt{2};
    template <class T>
    T run(asio::awaitable<T> aw) {
        // Blocks the test thread until the coroutine finishes on the runtime, so the steps of a
        // test run strictly one after another.
        return quorl::async::block_on(rt.executor(), std::move(aw));
    }
    std::string pattern(std::size_t n) {
        std::string s(n, '\0');
        // The first term repeats every 256 bytes; the second changes every 512, so a misplaced
        // block shows. Byte 0 is 0, while byte 512 is 0 ^ 1 = 1, and bytes 65536 apart differ in
        // their top bit.
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
        return s;
    }
};

// Reads the file straight from the local disk, so what the client wrote is checked without relying
// on the client's own reads. A file that can't be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(Sftp, RequestsAgainstTheRealServer) {
    QUORL_NEED_SSHD(s);
    auto conn = run(SshConnection::connect(key_config(*s)));
    ASSERT_TRUE(conn) << conn.error().message();
    auto opened = run((*conn)->open_sftp());
    ASSERT_TRUE(opened) << opened.error().message();
    auto sftp = *opened;
    EXPECT_TRUE(sftp->has_extension("posix-rename@openssh.com"));

    auto home = run(sftp->realpath("."));
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(*home, s->home.string());

    const std::string dir = (s->scratch / "sftp-req").string();
    ASSERT_TRUE(run(sftp->mkdir(dir)));
    auto again = run(sftp->mkdir(dir));
    ASSERT_FALSE(again);
    // SFTP version 3 has no status for "already exists", so a second mkdir comes back as the
    // general failure code.
    EXPECT_EQ(again.error().code, sftp::kFailure);

    // Write 1 MiB in pipelined-sized pieces, then read it back through the stream.
    const std::string data = pattern(1 << 20);
    auto h = run(sftp->open(dir + "/f.bin", sftp::kFxWrite | sftp::kFxCreat | sftp::kFxTrunc));
    ASSERT_TRUE(h) << h.error().message;
    // 1048576 bytes in steps of 65536 make 16 writes, each awaited before the next one starts.
    for (std::size_t off = 0; off < data.size(); off += 65536)
        ASSERT_TRUE(run(sftp->write(*h, off, data.substr(off, 65536))));
    ASSERT_TRUE(run(sftp->close(*h)));
    EXPECT_EQ(slurp(dir + "/f.bin"), data);

    auto st = run(sftp->stat(dir + "/f.bin"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, data.size());
    ASSERT_TRUE(st->permissions);
    // The mask keeps the file type bits of the POSIX mode, and the expected value is a regular
    // file. The permission bits are left out.
    EXPECT_EQ(*st->permissions & 0170000, 0100000u);

    auto rh = run(sftp->open(dir + "/f.bin", sftp::kFxRead));
    ASSERT_TRUE(rh);
    // The session and the handle are passed as parameters, so the coroutine frame holds its own
    // copies. An empty block marks the end of the file; an error becomes text, which then fails
    // the comparison below.
    auto back = run([](std::shared_ptr<SftpSession> s, std::string h) -> asio::awaitable<std::string> {
        SftpReadStream rs(s, h, 0, UINT64_MAX, 100000, 8);  // blocks the server may cut short
        std::string all;
        for (;;) {
            auto b = co_await rs.next();
            if (!b) co_return "error: " + b.error().message;
            if (b->empty()) co_return all;
            all += *b;
        }
    }(sftp, *rh));
    // Compares inside EXPECT_TRUE and prints 80 characters at most, so a mismatch does not dump 1
    // MiB into the log.
    EXPECT_TRUE(back == data) << back.substr(0, 80);
    ASSERT_TRUE(run(sftp->close(*rh)));

    ASSERT_TRUE(run(sftp->rename(dir + "/f.bin", dir + "/g.bin")));
    {
        // The temporary stream closes at the end of the statement, so the three bytes are on disk
        // before the renames start.
        std::ofstream(dir + "/h.bin") << "old";
    }
    auto plain = run(sftp->rename(dir + "/g.bin", dir + "/h.bin"));
    EXPECT_FALSE(plain);  // version 3 rename never replaces
    ASSERT_TRUE(run(sftp->posix_rename(dir + "/g.bin", dir + "/h.bin")));
    // The size tells the two files apart: 1048576 bytes means g.bin took the place of the 3-byte
    // "old".
    EXPECT_EQ(fs::file_size(dir + "/h.bin"), data.size());

    auto list = run(sftp->read_dir(dir));
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (auto& n : *list) names.push_back(n.filename);
    // The server's listing order is not fixed, so sort first. The exact list also proves that
    // f.bin and g.bin are gone.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "h.bin"}));

    auto missing = run(sftp->stat(dir + "/nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, sftp::kNoSuchFile);
    EXPECT_EQ(missing.error().message, "No such file");

    // rmdir only takes an empty directory, so the last file has to go first.
    ASSERT_TRUE(run(sftp->remove(dir + "/h.bin")));
    ASSERT_TRUE(run(sftp->rmdir(dir)));
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Sftp, CacheReusesThenReopensAfterACut) {
    QUORL_NEED_SSHD(s);
    auto connections = std::make_shared<ConnectionCache>();
    auto cache = sftp_cache_over(connections);
    SftpCache& m = *cache;
    auto a = run(m.get_or_open("h-cache", key_config(*s)));
    ASSERT_TRUE(a) << a.error().message();
    auto b = run(m.get_or_open("h-cache", key_config(*s)));
    ASSERT_TRUE(b);
    EXPECT_EQ(a->get(), b->get());

    // The host's connection ends: the next call finds the session dead and opens anew.
    auto conn = run(connections->get_or_connect("h-cache", key_config(*s)));
    ASSERT_TRUE(conn);
    // Ends the connection that the SFTP cache works over, reached through the shared connection
    // cache under the same host name.
    ASSERT_TRUE(run((*conn)->disconnect()));
    auto c = run(m.get_or_open("h-cache", key_config(*s)));
    ASSERT_TRUE(c) << c.error().message();
    // The old session is still held by a, so its address can't be reused and different pointers do
    // mean different sessions.
    EXPECT_NE(c->get(), a->get());
    EXPECT_TRUE(run((*c)->realpath(".")));
}

// The session belongs to the settings it was opened with: once the host's
// key changes (here to one the server refuses), the live session is not
// handed out again, and the refusal shows.
TEST_F(Sftp, CacheDropsASessionOpenedWithOtherSettings) {
    QUORL_NEED_SSHD(s);
    auto connections = std::make_shared<ConnectionCache>();
    auto cache = sftp_cache_over(connections);
    SftpCache& m = *cache;
    auto a = run(m.get_or_open("h-settings", key_config(*s)));
    ASSERT_TRUE(a) << a.error().message();
    SshConfig other = key_config(*s);
    other.auth = SshAuth{SshAuth::Key{s->key_refused, std::nullopt}};
    auto b = run(m.get_or_open("h-settings", other));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "SFTP connection failed: Public key rejected");
    // Neither the earlier session nor the failed attempt may stay behind under this host.
    EXPECT_EQ(run(m.cached("h-settings")), nullptr);
    auto c = run(m.get_or_open("h-settings", key_config(*s)));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_NE(c->get(), a->get());
}

// Whoever makes the connection cache replace a host's connection (here with
// settings the server refuses) takes the host's SFTP session with it.
TEST_F(Sftp, CacheDropsTheSessionOfAReplacedConnection) {
    QUORL_NEED_SSHD(s);
    auto connections = std::make_shared<ConnectionCache>();
    auto cache = sftp_cache_over(connections);
    auto a = run(cache->get_or_open("h-drop", key_config(*s)));
    ASSERT_TRUE(a) << a.error().message();
    // Without this check the final nullptr would also pass if the session had never been cached.
    ASSERT_NE(run(cache->cached("h-drop")), nullptr);
    SshConfig other = key_config(*s);
    other.auth = SshAuth{SshAuth::Key{s->key_refused, std::nullopt}};
    // Goes to the connection cache directly; the SFTP cache is not called, yet must no longer
    // offer its session.
    ASSERT_FALSE(run(connections->get_or_connect("h-drop", other)));
    EXPECT_EQ(run(cache->cached("h-drop")), nullptr);
}

TEST_F(Sftp, FailureTextOfTheCache) {
    QUORL_NEED_SSHD(s);
    auto connections = std::make_shared<ConnectionCache>();
    auto cache = sftp_cache_over(connections);
    SftpCache& m = *cache;
    SshConfig bad = key_config(*s);
    bad.auth = SshAuth{SshAuth::Key{s->key_refused, std::nullopt}};
    auto r = run(m.get_or_open("h-bad", bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SFTP connection failed: Public key rejected");
    auto cached = run(m.cached("h-bad"));
    EXPECT_EQ(cached, nullptr);
}

TEST_F(Sftp, RemoteFileRangesForTheStreamRoute) {
    QUORL_NEED_SSHD(s);
    auto connections = std::make_shared<ConnectionCache>();
    auto cache = sftp_cache_over(connections);
    SftpCache& m = *cache;
    const fs::path file = s->scratch / "stream.bin";
    // 196731 bytes: twelve blocks of 16384 and a tail of 123, so the last block is a short one.
    const std::string data = pattern(3 * 65536 + 123);
    {
        std::ofstream(file, std::ios::binary) << data;
    }
    // Nothing cached yet: a distinct answer, and no session is opened.
    auto none = run(RemoteFile::open(m, "h-stream", file.string()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, RemoteFileError::Kind::NoSession);
    EXPECT_EQ(run(m.cached("h-stream")), nullptr);

    ASSERT_TRUE(run(m.get_or_open("h-stream", key_config(*s))));
    // With a session now cached, the same call gets as far as the server, and the error carries
    // its status code.
    auto missing = run(RemoteFile::open(m, "h-stream", (s->scratch / "absent").string()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RemoteFileError::Kind::Sftp);
    EXPECT_EQ(missing.error().sftp.code, sftp::kNoSuchFile);
    EXPECT_EQ(missing.error().message, "SFTP open '" + (s->scratch / "absent").string() + "' failed: No such file");

    auto f = run(RemoteFile::open(m, "h-stream", file.string()));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ((*f)->size(), data.size());
    struct Case {
        std::uint64_t offset, length;
    };
    // In turn: the whole file with an unbounded length; 70000 bytes from the middle, which is four
    // blocks of 16384 plus 4464; a range past the end, cut from 100 to 10 bytes; and a start
    // exactly at the end, which gives nothing.
    for (Case c : {Case{0, UINT64_MAX}, Case{1000, 70000}, Case{data.size() - 10, 100}, Case{data.size(), 5}}) {
        auto got = run([](SftpReadStream rs) -> asio::awaitable<std::string> {
            std::string all;
            for (;;) {
                auto b = co_await rs.next();
                // An error ends the loop like the end of the file does, so a failed read shows up
                // as too few bytes in the comparison.
                if (!b || b->empty()) co_return all;
                all += *b;
            }
        }((*f)->range(c.offset, c.length, 16384, 4)));
        // substr cuts an overlong length at the end of the data, but throws for a start beyond it,
        // hence the test on the offset.
        std::string want = c.offset >= data.size() ? "" : data.substr(c.offset, c.length);
        EXPECT_TRUE(got == want) << c.offset << "+" << c.length << " got " << got.size();
    }
    // The ranges read through this open file, so it is closed only after the last one has been
    // drained.
    run((*f)->close());
}
