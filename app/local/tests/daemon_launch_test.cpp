// Finding the daemon binary: the order of the candidates and the in-process
// PATH search.
#include "local/daemon_launch.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

using namespace quorl::app;
using namespace quorl::app::testing;
namespace fs = std::filesystem;

namespace {
void make_file(const fs::path& p, bool executable) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}
}  // namespace

TEST(DaemonCandidates, OrderBesideUsThenBuildTreeThenPath) {
    const auto list = daemon_candidates("/opt/q/bin", "/src/build/bin", "/usr/local/bin::/usr/bin");
    const std::vector<fs::path> want = {
        "/opt/q/bin/quorl-session-daemon-" + std::string(daemon_target_triple()),
        "/opt/q/bin/quorl-session-daemon",
        "/src/build/bin/quorl-session-daemon",
        "/usr/local/bin/quorl-session-daemon",  // the empty entry is not the current directory
        "/usr/bin/quorl-session-daemon",
    };
    EXPECT_EQ(list, want);
    EXPECT_EQ(daemon_candidates("", "", ""), std::vector<fs::path>{});
}

TEST(FindDaemonBinary, PicksTheFirstExecutableCandidate) {
    TempDir d;
    const fs::path beside = d.path() / "app";
    const fs::path path1 = d.path() / "p1", path2 = d.path() / "p2";
    const std::string path_env = path1.string() + ":" + path2.string();

    // Only on PATH: the first directory with an executable file wins.
    make_file(path1 / "quorl-session-daemon", false);
    make_file(path2 / "quorl-session-daemon", true);
    fs::create_directories(beside);
    auto r = find_daemon_binary(beside, path_env);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The development tree of this build may come first; it is only skipped when absent.
    if (r.value() != path2 / "quorl-session-daemon") {
        EXPECT_EQ(r.value().parent_path(), fs::path(QUORL_BIN_DIR));
    }

    make_file(beside / "quorl-session-daemon", true);
    EXPECT_EQ(find_daemon_binary(beside, path_env).value(), beside / "quorl-session-daemon");
    make_file(beside / ("quorl-session-daemon-" + std::string(daemon_target_triple())), true);
    EXPECT_EQ(find_daemon_binary(beside, path_env).value(),
              beside / ("quorl-session-daemon-" + std::string(daemon_target_triple())));
}

TEST(DaemonLog, CappedLogMovesAsideAndTheDaemonsAppendsGoOn) {
    TempDir dir;
    const fs::path log = dir.path() / "daemon.log";
    // The daemon's descriptor, opened as the launch opens it.
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string first(1000, 'a');
    ASSERT_EQ(::write(fd, first.data(), first.size()), 1000);

    EXPECT_FALSE(cap_daemon_log(log, 1000));  // at the cap: left alone
    EXPECT_EQ(fs::file_size(log), 1000u);
    ASSERT_EQ(::write(fd, "b", 1), 1);
    EXPECT_TRUE(cap_daemon_log(log, 1000));
    EXPECT_EQ(slurp(dir.path() / "daemon.log.1"), first + "b");
    EXPECT_EQ(fs::file_size(log), 0u);

    // The next line lands at the start of the emptied file, not after a hole.
    ASSERT_EQ(::write(fd, "next\n", 5), 5);
    EXPECT_EQ(slurp(log), "next\n");
    ::close(fd);

    // A second cut replaces the older copy; a missing log is no failure.
    std::ofstream(log, std::ios::app) << std::string(2000, 'c');
    EXPECT_TRUE(cap_daemon_log(log, 1000));
    EXPECT_EQ(slurp(dir.path() / "daemon.log.1"), "next\n" + std::string(2000, 'c'));
    EXPECT_FALSE(cap_daemon_log(dir.path() / "absent.log", 10));
}
