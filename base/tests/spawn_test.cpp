/*
 * Runs spawn_with_report on real programs and checks both the error it returns and the process it
 * leaves behind. The cases cover a failed exec, a setup callback run in the child, a stray
 * descriptor and a detached start. Programs with output write to scratch files; the tests read
 * them after reaping the child or, for the detached one, after polling for the file.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorl/base/spawn.hpp"

extern char** environ;

using namespace quorl;

namespace {

// Reaps the child, so it works once per pid. A wait broken by a signal is tried again; a child
// that died from a signal gives -1, which no exit code equals.
int exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path scratch(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()));
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SpawnWithReport, ExecFailureComesBackAsItsErrno) {
    const auto plain = scratch("spawn_plain");
    // The temporary stream closes the file at the end of this statement, before anything tries to
    // run it. New files get no execute bit, hence EACCES below.
    std::ofstream(plain) << "not a program\n";
    struct Case {
        const char* path;
        int error;
    };
    const Case cases[] = {
        {"/bin/true", 0},
        {"/nonexistent/program", ENOENT},
        {plain.c_str(), EACCES},  // no execute permission, even for root
    };
    for (const auto& c : cases) {
        char* argv[] = {const_cast<char*>(c.path), nullptr};
        const Spawned s = spawn_with_report({c.path, argv, environ});
        EXPECT_EQ(s.error, c.error) << c.path;
        ASSERT_GT(s.pid, 0) << c.path;
        // A failed exec still leaves a child to reap, and it exits with 127, the shell's code for
        // a command not found.
        EXPECT_EQ(exit_status(s.pid), c.error ? 127 : 0) << c.path;
    }
    std::filesystem::remove(plain);
}

TEST(SpawnWithReport, SetupRunsInTheChildAndItsFailureIsReported) {
    const auto out = scratch("spawn_setup");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("echo child"), nullptr};
    // dup2 leaves close-on-exec clear on descriptor 1, so the shell keeps its output while fd
    // itself closes at the exec. The callback returns 0 or an errno.
    const Spawned ok = spawn_with_report({"/bin/sh", argv, environ}, [&] { return ::dup2(fd, 1) < 0 ? errno : 0; });
    ASSERT_EQ(ok.error, 0);
    EXPECT_EQ(exit_status(ok.pid), 0);
    EXPECT_EQ(slurp(out), "child\n");

    const Spawned refused = spawn_with_report({"/bin/sh", argv, environ}, [] { return EPERM; });
    EXPECT_EQ(refused.error, EPERM);
    EXPECT_EQ(exit_status(refused.pid), 127);
    ::close(fd);
    std::filesystem::remove(out);
}

TEST(SpawnWithReport, OnlyStandardDescriptorsReachTheProgram) {
    // Opened without close-on-exec, as another thread's descriptor may be.
    // Numbered well above what the program opens itself.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD takes the lowest free number from 50 up and clears close-on-exec on the copy,
    // although null_fd had it set.
    const int stray = ::fcntl(null_fd, F_DUPFD, 50);
    ::close(null_fd);
    ASSERT_GE(stray, 50);
    const auto out = scratch("spawn_fds");
    const std::string script = "ls /proc/self/fd > " + out.string();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    const Spawned s = spawn_with_report({"/bin/sh", argv, environ});
    ASSERT_EQ(s.error, 0);
    EXPECT_EQ(exit_status(s.pid), 0);
    // ls writes one name per line to a file, so a leaked descriptor 50 would show as "50" and a
    // newline.
    EXPECT_EQ(slurp(out).find(std::to_string(stray) + "\n"), std::string::npos) << slurp(out);
    ::close(stray);
    std::filesystem::remove(out);
}

TEST(SpawnWithReport, DetachedProgramIsNotOurChild) {
    const auto out = scratch("spawn_detach");
    // The rename makes the file appear only once it is complete, so the polling loop below cannot
    // read a half-written one.
    const std::string script = "echo $PPID > " + out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    const Spawned s = spawn_with_report({"/bin/sh", argv, environ, /*detach=*/true});
    ASSERT_EQ(s.error, 0);
    ASSERT_GT(s.pid, 0);
    // Not our child: waitpid cannot take it.
    EXPECT_EQ(::waitpid(s.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // With no child to wait for, the file is the only signal. 500 rounds of 10 ms give it about
    // five seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(slurp(out), std::to_string(::getpid()) + "\n");
    std::filesystem::remove(out);

    char* missing[] = {const_cast<char*>("/nonexistent/daemon"), nullptr};
    const Spawned failed = spawn_with_report({missing[0], missing, environ, true});
    EXPECT_EQ(failed.error, ENOENT);
}
