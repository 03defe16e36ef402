// The file commands on the local file system: the shared table of cases,
// plus what only the local side has (the tree swapped for a link while it
// is being removed).
#include "dispatcher.hpp"
#include "file_commands.hpp"
#include "local_fs.hpp"
#include "runtime.hpp"
#include "support/file_table.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace quorl::app;
using namespace quorl::app::testing;

namespace {

// Members are built in the order declared and destroyed in reverse: `table` uses the dispatcher,
// the executor and the folder, so it has to stay last. The constructor body registers the commands
// once all of them exist.
class LocalFiles : public ::testing::Test {
protected:
    LocalFiles() : runtime(2), dispatcher(runtime.executor()) { register_file_commands(dispatcher); }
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

TEST_F(LocalFiles, HomeAndEmptyHostIdAreLocal) {
    ScopedHome home(dir.path());
    // Names under .invalid never resolve, so an answer holding the temporary folder can only come
    // from the local side.
    auto r = table.call("fs_home_dir", {{"hostId", ""}, {"hostname", "nowhere.invalid"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, dir.path().string());
    // "/" can be listed locally, so a success here would mean that the host id had been ignored.
    auto bad = table.call("fs_list_dir", {{"hostId", "h"}, {"authMethod", "Key"}, {"path", "/"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid auth method");
}

TEST(FileNames, ProgressFileName) {
    // A trailing slash or "." is dropped before the last part is taken, so "dir/." gives "dir"; a
    // path ending in ".." gives no name at all.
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
    // Whether a swap lands in the middle of the removal is a matter of timing, hence many rounds.
    for (int round = 0; round < 20; ++round) {
        auto tree = dir.path() / "tree";
        for (int i = 0; i < 30; ++i) {
            fs::create_directories(tree / ("d" + std::to_string(i)));
            FileTable::put(tree / ("d" + std::to_string(i)) / "f", "x");
        }
        std::atomic<bool> stop{false};
        // The thread uses `stop`, `tree` and `dir` by reference, so it must be joined before the
        // round ends.
        std::thread swapper([&] {
            auto victim = tree / "d15";
            auto moved = dir.path() / "moved";
            while (!stop) {
                std::error_code ec;
                // Succeeds at most once a round: afterwards `victim` is a link, which cannot be
                // renamed over the directory `moved`, or it is gone.
                fs::rename(victim, moved, ec);
                if (!ec) fs::create_directory_symlink(dir.path() / "outside", victim, ec);
            }
        });
        (void)table.call("fs_delete", {{"path", tree.string()}, {"recursive", true}});
        // The delete may succeed or fail depending on the swap, so its result is not checked. The
        // thread has to end before the cleanup, or it could still move folders around.
        stop = true;
        swapper.join();
        std::error_code ec;
        // remove_all deletes a link itself and not what it points to, so the cleanup cannot cause
        // the loss tested for below. `moved` goes too, as a leftover could block the next round's
        // rename.
        fs::remove_all(tree, ec);
        fs::remove_all(dir.path() / "moved", ec);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(fs::exists(dir.path() / "outside" / std::to_string(i))) << "round " << round << " file " << i;
    }
}
