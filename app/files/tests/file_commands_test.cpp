// The file commands on the local file system: the shared table of cases,
// plus what only the local side has (the tree swapped for a link while it
// is being removed).
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "files/file_commands.hpp"
#include "files/file_system.hpp"
#include "files/local_fs.hpp"
#include "files/sftp_cache.hpp"
#include "remote/connection_cache.hpp"
#include "support/file_table.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorl::app;
using namespace quorl::app::testing;

namespace {

class LocalFiles : public ::testing::Test {
protected:
    LocalFiles() : runtime(2), dispatcher(runtime.executor()) {
        services->set(std::make_shared<files::FileServices>());
        register_file_commands(dispatcher, services);
    }
    ServiceSlotRef<files::FileServices> services = std::make_shared<ServiceSlot<files::FileServices>>();
    Runtime runtime;
    Dispatcher dispatcher;
    TempDir dir;
    FileTable table{dispatcher, runtime.executor(), nlohmann::json::object(), dir.path()};
};

}  // namespace

TEST_F(LocalFiles, Listing) { table.listing(); }
TEST_F(LocalFiles, StatReadWrite) { table.stat_read_write(); }
TEST_F(LocalFiles, CreateAndRename) { table.create_rename(); }
TEST_F(LocalFiles, Delete) { table.deletes(); }
TEST_F(LocalFiles, Transfers) { table.transfers(); }
TEST_F(LocalFiles, ReplacingKeepsModeOwnerAndLinks) { table.replacing_keeps_mode_and_links(); }

TEST_F(LocalFiles, HomeAndEmptyHostIdAreLocal) {
    ScopedHome home(dir.path());
    auto r = table.call("fs_home_dir", {{"hostId", ""}, {"hostname", "nowhere.invalid"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, dir.path().string());
    auto bad = table.call("fs_list_dir", {{"hostId", "h"}, {"authMethod", "Key"}, {"path", "/"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid auth method");
}

TEST(FileNames, ProgressFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.txt", "b.txt"}, {"dir/", "dir"}, {"dir/.", "dir"}, {"/", ""}, {"", ""}, {".", ""}, {"a/..", ""},
        {"name", "name"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(files::file_name_of(in), want) << in;
}

// A helper thread keeps swapping a directory inside the tree for a link to
// a directory outside it while the tree is removed: nothing outside goes.
TEST_F(LocalFiles, TreeRemovalNeverFollowsASwappedInLink) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "outside");
    for (int i = 0; i < 50; ++i) FileTable::put(dir.path() / "outside" / std::to_string(i), "keep");
    for (int round = 0; round < 20; ++round) {
        auto tree = dir.path() / "tree";
        for (int i = 0; i < 30; ++i) {
            fs::create_directories(tree / ("d" + std::to_string(i)));
            FileTable::put(tree / ("d" + std::to_string(i)) / "f", "x");
        }
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            auto victim = tree / "d15";
            auto moved = dir.path() / "moved";
            while (!stop) {
                std::error_code ec;
                fs::rename(victim, moved, ec);
                if (!ec) fs::create_directory_symlink(dir.path() / "outside", victim, ec);
            }
        });
        (void)table.call("fs_delete", {{"path", tree.string()}, {"recursive", true}});
        stop = true;
        swapper.join();
        std::error_code ec;
        fs::remove_all(tree, ec);
        fs::remove_all(dir.path() / "moved", ec);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(fs::exists(dir.path() / "outside" / std::to_string(i))) << "round " << round << " file " << i;
    }
}

// Every command that opens a local file is refused at once on a FIFO with
// no peer, and none holds a thread of the blocking pool meanwhile: a listing
// started after them answers.
TEST_F(LocalFiles, FifoIsRefusedWithoutHoldingThePool) {
    auto fifo = (dir.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string refused = "Not a regular file";
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {"fs_read_file", {{"path", fifo}}, "Failed to read '" + fifo + "': " + refused},
        {"fs_read_file", {{"path", fifo}}, "Failed to read '" + fifo + "': " + refused},
        {"fs_write_file", {{"path", fifo}, {"data", {1, 2}}}, "Failed to write '" + fifo + "': " + refused},
        {"fs_upload_file", {{"localPath", fifo}, {"remotePath", table.p("up")}, {"onProgress", "sink:1"}},
         "Failed to read local file: " + refused},
        {"fs_download_file", {{"remotePath", fifo}, {"localPath", table.p("down")}, {"onProgress", "sink:2"}},
         "Stat failed: " + refused},
    };
    std::vector<std::future<std::optional<CommandOutcome>>> calls;
    for (auto& k : cases) calls.push_back(start(runtime.executor(), dispatcher.invoke(k.command, k.args, table.page)));
    auto listing = start(runtime.executor(), dispatcher.invoke("fs_list_dir", {{"path", dir.path().string()}}, table.page));
    const bool answered = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));  // lets blocked opens go, so the pool can stop
    ASSERT_TRUE(answered) << "a FIFO held the blocking pool";
    auto list = *listing.get();
    ASSERT_TRUE(list) << list.error().message();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto r = *calls[i].get();
        ASSERT_FALSE(r) << cases[i].command;
        EXPECT_EQ(r.error().message(), cases[i].error) << cases[i].command;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "up"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "down"));
}

// The rows read their services per call: before start-up fills the slot the
// local file system answers and a remote host is refused, not tried; once the
// slot holds an SFTP cache the same row goes to the host.
TEST_F(LocalFiles, ServicesComeFromTheSlotPerCall) {
    auto slot = std::make_shared<ServiceSlot<files::FileServices>>();
    Dispatcher early(runtime.executor());
    register_file_commands(early, slot);
    auto call = [&](const char* command, nlohmann::json args) {
        return run(runtime.executor(), early.invoke(command, std::move(args), table.page));
    };
    FileTable::put(dir.path() / "a", "1");
    // Port 1 on loopback: nothing listens, so the connection is refused at once.
    const nlohmann::json remote = {{"hostId", "h"}, {"hostname", "127.0.0.1"}, {"port", 1}, {"path", dir.path().string()}};

    auto listed = call("fs_list_dir", {{"path", dir.path().string()}});
    ASSERT_TRUE(listed) << listed.error().message();
    const auto entries = table.value(listed);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e["name"] == "a"; }));
    auto far = call("fs_list_dir", remote);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().message(), "SFTP connection failed: remote hosts are not available");
    auto picked = call("fs_pick_save_path", {{"defaultName", "a.txt"}});
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_TRUE(picked->is_null());

    auto services = std::make_shared<files::FileServices>();
    services->sftp = files::sftp_cache_over(std::make_shared<ConnectionCache>());
    slot->set(services);
    far = call("fs_list_dir", remote);
    ASSERT_FALSE(far);
    EXPECT_NE(far.error().message(), "SFTP connection failed: remote hosts are not available");
    EXPECT_EQ(far.error().message().rfind("SFTP connection failed: ", 0), 0u) << far.error().message();
}
