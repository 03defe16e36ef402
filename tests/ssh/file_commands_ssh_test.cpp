// The file commands over SFTP against the real sshd: the same table of cases
// as on the local file system (the remote user's scratch directory as the
// tree), then what only the remote side has: "~" expansion, the session
// cache across a cut connection, and a download whose connection freezes
// half-way (the old target stays whole).
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "files/file_commands.hpp"
#include "files/file_system.hpp"
#include "remote/connection_cache.hpp"
#include "sshd_fixture.hpp"
#include "support/file_table.hpp"

#include <gtest/gtest.h>

using namespace quorl::app;
using namespace quorl::app::testing;
using quorl::test::Sshd;

namespace {

// Each test gets its own directory and a FileTable that sends commands through the dispatcher to
// sshd. The server runs on this machine, so tests can prepare and check the same files directly on
// disk.
class RemoteFiles : public ::testing::Test {
protected:
    // connections is declared after the dispatcher but is already built when this body runs,
    // because member initializers come first.
    RemoteFiles() : runtime(2), dispatcher(runtime.executor()) {
        register_file_commands(dispatcher, files::filled_file_services(files::sftp_cache_over(connections)));
    }
    void SetUp() override {
        s = Sshd::get();
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // s.
        ASSERT_TRUE(s) << "the sshd fixture did not start";
        static int n = 0;
        // The process id and a counter keep directories apart between parallel runs and between
        // tests of one run.
        root = s->scratch / ("files-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        // Created as the remote user, so that the SFTP session may write in it.
        ASSERT_EQ(s->as_user("mkdir -p " + root.string()), 0);
        table = std::make_unique<FileTable>(FileTable{dispatcher, runtime.executor(), host(s->port), root, true});
        table->hand_over = [this] {
            // Files put on disk by a root test process belong to root. This gives them to the
            // remote user, so call it after FileTable::put and before the commands that use them.
            // The bare colon also sets that user's login group.
            if (s->as_root) quorl::test::sh("chown -R " + s->user + ": " + root.string());
        };
    }
    void TearDown() override {
        if (s) quorl::test::sh("rm -rf " + root.string());
    }
    // The id is the key of the cached connection, and the port lets a test go through a relay
    // instead of straight to sshd.
    nlohmann::json host(std::uint16_t port, const std::string& id = "file-host") {
        return {{"hostId", id},         {"hostname", "127.0.0.1"},       {"port", port},
                {"username", s->user},  {"authMethod", "key"},           {"keyPath", s->key_ed25519.string()}};
    }

    // Declared first so that it is destroyed last: the dispatcher and the table work on its
    // executor.
    Runtime runtime;
    Dispatcher dispatcher;
    // Shared with the file services, so a test can reach the connection under their SFTP session.
    std::shared_ptr<ConnectionCache> connections = std::make_shared<ConnectionCache>();
    Sshd* s = nullptr;
    std::filesystem::path root;
    std::unique_ptr<FileTable> table;
};

}  // namespace

TEST_F(RemoteFiles, Listing) { table->listing(); }
TEST_F(RemoteFiles, StatReadWrite) { table->stat_read_write(); }
TEST_F(RemoteFiles, CreateAndRename) { table->create_rename(); }
TEST_F(RemoteFiles, Delete) { table->deletes(); }
TEST_F(RemoteFiles, Transfers) { table->transfers(); }
TEST_F(RemoteFiles, ReplacingKeepsModeOwnerAndLinks) { table->replacing_keeps_mode_and_links(); }

TEST_F(RemoteFiles, HomeAndTildeUpload) {
    auto home = table->call("fs_home_dir", {});
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(*home, s->home.string());
    FileTable::put(root / "t.txt", "tilde");
    table->hand_over();
    // The part of the path below home: with home /h and root /h/x/f, "~/" plus "x/f" leads back to
    // root. Reading t2.txt through root then proves the expansion.
    auto rel = std::filesystem::relative(root, s->home).string();
    auto up = table->call("fs_upload_file", {{"localPath", (root / "t.txt").string()},
                                             {"remotePath", "~/" + rel + "/t2.txt"},
                                             {"onProgress", "sink:1"}});
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(FileTable::get(root / "t2.txt"), "tilde");
}

TEST_F(RemoteFiles, CutConnectionGivesAFreshSession) {
    FileTable::put(root / "a", "1");
    table->hand_over();
    // The first call opens the session and leaves it in the cache.
    ASSERT_TRUE(table->call("fs_stat", {{"path", table->p("a")}}));
    // Uses the id that host() gives by default, so this asks for the connection the stat went
    // through.
    auto conn = quorl::test::block_on(connections->get_or_connect(
        "file-host", SshConfig{"127.0.0.1", s->user, SshAuth{SshAuth::Key{s->key_ed25519, std::nullopt}}, s->port}));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(quorl::test::block_on((*conn)->disconnect()));
    // The same call again: it passes only if the dead session is replaced and not handed out once
    // more.
    auto again = table->call("fs_stat", {{"path", table->p("a")}});
    ASSERT_TRUE(again) << again.error().message();
}

// The connection freezes in the middle of a download: the request time-out
// ends it and the file that was there before is untouched.
TEST_F(RemoteFiles, FrozenDownloadKeepsTheOldTarget) {
    quorl::test::Relay relay(s->port);
    // A new id keeps this test's connection separate and sends its traffic through the relay.
    table->host = host(relay.port(), "frozen-host");
    // 64 MiB, so that the transfer is still running when the pause comes.
    std::string big(64 << 20, 'z');
    FileTable::put(root / "big", big);
    FileTable::put(root / "target", "the old file");
    table->hand_over();
    // The download call below blocks this thread, so the pause has to come from another one.
    std::thread pauser([&] {
        // Once the first bytes are on disk beside the target, the peer goes silent.
        wait_until(
            [&] {
                // Error codes instead of exceptions: the part file can vanish between listing and
                // size check, and an exception leaving the thread would end the process.
                std::error_code ec;
                for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                    std::error_code size_ec;
                    if (it->path().filename().string().find(".quorl-part-") != std::string::npos &&
                        it->file_size(size_ec) > 0 && !size_ec)
                        return true;
                }
                return false;
            },
            std::chrono::seconds(60));
        // Also reached if the wait runs out after 60 seconds, so the join below does not hang on
        // the poll.
        relay.pause();
    });
    auto r = table->call("fs_download_file",
                         {{"remotePath", table->p("big")}, {"localPath", table->p("target")}, {"onProgress", "sink:0"}});
    // Must come before the assertions: a fatal one returns, and destroying a thread that was not
    // joined terminates the program.
    pauser.join();
    ASSERT_FALSE(r) << "the download finished before the relay paused";
    EXPECT_EQ(r.error().message(), "SFTP read failed: Timeout");
    // The data went to a part file beside the target, so the old content is intact; the loop below
    // checks that the part file is gone too.
    EXPECT_EQ(FileTable::get(root / "target"), "the old file");
    for (auto& e : std::filesystem::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".quorl-part-"), std::string::npos) << e.path();
}
