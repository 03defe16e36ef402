/*
 * Tests the PTY layer in two parts. Plain tests cover the helpers: working directory reports,
 * opening a pair, exit codes and the child's environment. The PtyTest fixture runs real shells,
 * with two threads serving the io_context while the test thread blocks or polls. Output goes from
 * the shell through the handle's output channel into a Reader, and the channel's close code
 * carries the exit code. A subscriber has to exist before the handle is started, which the
 * fixture's spawn() takes care of.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorl::daemon;
namespace async = quorl::async;
using namespace std::chrono_literals;

namespace {

TEST(Osc7, EscapesControlsPercentAndC1ButKeepsOtherText) {
    // The percent sign is escaped so that an escape can't be confused with literal text. C1
    // controls are U+0080 to U+009F, encoded as C2 80 to C2 9F: C2 9B has both bytes escaped,
    // while C2 A0, just past the range, stays.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/a b/ü", "/home/a b/ü"},
        {"/x\x1b]0;pwn\x07", "/x%1B]0;pwn%07"},
        {"/100%", "/100%25"},
        {"/del\x7f", "/del%7F"},
        {"/c1\xc2\x9b" "2J", "/c1%C2%9B2J"},
        {"/nbsp\xc2\xa0", "/nbsp\xc2\xa0"},
        {"/nl\n", "/nl%0A"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(osc7_escape_path(in), want);
    // A host name with an unsuitable character is replaced as a whole, not escaped, and so is an
    // empty one.
    const std::pair<std::string, std::string> hosts[] = {
        {"box-1.lan", "box-1.lan"}, {"", "localhost"}, {"evil\x07", "localhost"}, {"a b", "localhost"}};
    for (const auto& [in, want] : hosts) EXPECT_EQ(osc7_safe_hostname(in), want);
    Bytes r = osc7_report("h", "/t");
    EXPECT_EQ(std::string(r.begin(), r.end()), "\x1b]7;file://h/t\x07");
}

TEST(PtyPair, AFailingStepIsNamedWithItsOsError) {
    const std::pair<const char*, std::string> cases[] = {
        {"/nonexistent/ptmx", "open /nonexistent/ptmx: No such file or directory (os error 2)"},
        {"/dev/null", "grantpt: Invalid argument (os error 22)"},  // opens, but is no multiplexer
    };
    for (const auto& [ptmx, want] : cases) {
        auto pair = open_pty_pair(ptmx, 80, 24);
        ASSERT_FALSE(pair.ok()) << ptmx;
        EXPECT_EQ(pair.error().message(), want);
    }
    auto pair = open_pty_pair("/dev/ptmx", 132, 43);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    struct winsize ws {};
    ASSERT_EQ(::ioctl(pair->slave, TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_EQ(ws.ws_row, 43);
    // Close-on-exec keeps these descriptors from leaking into programs the daemon starts.
    EXPECT_NE(::fcntl(pair->master, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(pair->slave, F_GETFD) & FD_CLOEXEC, 0);
    ::close(pair->master);
    ::close(pair->slave);
}

TEST(ExitCode, SignalsMapAbove128) {
    // Wait statuses in their Linux layout: the exit code is in the second byte (3 << 8 is 768) and
    // a fatal signal in the low bits, so SIGKILL (9) gives 137.
    EXPECT_EQ(exit_code_from_status(3 << 8), 3);
    EXPECT_EQ(exit_code_from_status(SIGKILL), 128 + SIGKILL);
}

// Searching for the name with its "=" keeps HOME from matching a longer name. "<unset>" tells a
// missing variable from an empty one, and the first of several equal names wins.
std::string env_of(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env)
        if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "<unset>";
}

TEST(ChildEnvironment, DerivesFromTheDaemonEnvironment) {
    struct Case {
        const char* what;
        EnvInputs in;
        std::map<std::string, std::string> want;
    };
    // SHELL comes from the daemon's environment, then from the second input, then falls back to
    // /bin/sh. PATH gets the two home directories in front when HOME is set and not empty:
    // "/usr/bin" with HOME "/h" becomes "/h/.local/bin:/h/bin:/usr/bin". Requested variables go in
    // last and as given, so PATH "/only" gets no prefix even though HOME is set.
    const Case cases[] = {
        {"typical",
         {{{"HOME", "/h"}, {"PATH", "/usr/bin"}, {"LANG", "de_DE.UTF-8"}, {"USER", "u"}, {"SHELL", "/bin/bash"}},
          "/bin/zsh", {}},
         {{"PATH", "/h/.local/bin:/h/bin:/usr/bin"}, {"LANG", "de_DE.UTF-8"}, {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"}, {"SHELL", "/bin/bash"}, {"HOME", "/h"}, {"USER", "u"}}},
        {"no HOME", {{{"PATH", "/usr/bin"}}, std::nullopt, {}},
         {{"HOME", "<unset>"}, {"PATH", "/usr/bin"}, {"LANG", "en_US.UTF-8"}, {"SHELL", "/bin/sh"}}},
        {"nothing at all", {{}, "/bin/fish", {}}, {{"PATH", ""}, {"SHELL", "/bin/fish"}}},
        {"empty HOME", {{{"HOME", ""}, {"PATH", "/bin"}}, std::nullopt, {}}, {{"HOME", ""}, {"PATH", "/bin"}}},
        {"LANG not UTF-8", {{{"LANG", "\xff"}}, std::nullopt, {}}, {{"LANG", "en_US.UTF-8"}}},
        {"request wins",
         {{{"HOME", "/h"}, {"PATH", "/usr/bin"}}, std::nullopt,
          {{"TERM", "dumb"}, {"PATH", "/only"}, {"LANG", "C"}, {"X", "1"}}},
         {{"TERM", "dumb"}, {"PATH", "/only"}, {"LANG", "C"}, {"X", "1"}}},
    };
    for (const auto& c : cases) {
        auto env = build_child_environment(c.in);
        // Checks the listed names alone, so additional variables in the result don't fail a case.
        for (const auto& [k, v] : c.want) EXPECT_EQ(env_of(env, k), v) << c.what << ": " << k;
    }
}

// A real shell on a real PTY, with the io_context on two threads.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        reaper_ = std::make_unique<ChildReaper>(io_.get_executor());
        // The work guard in work_ keeps run() from returning while there is nothing to do yet.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        char tmpl[] = "/tmp/quorl-pty-XXXXXX";
        tmp_ = mkdtemp(tmpl);
    }
    // The threads must be joined before the members go away, because destroying a joinable
    // std::thread ends the process and the threads still use io_.
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        fs::remove_all(tmp_);
    }

    // Blocks the test thread until the coroutine has finished on an io_context thread, and
    // rethrows an exception from it.
    template <class T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future).get();
    }

    // Collects all output since the start. exit_code stays empty until the channel has been seen
    // to close.
    struct Reader {
        std::unique_ptr<OutputReceiver> rx;
        std::string seen;
        std::optional<int> exit_code;
    };

    // Reads until `needle` is in the output (or the channel closes).
    bool read_until(Reader& r, const std::string& needle, std::chrono::seconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Searches everything collected so far, so text from an earlier step matches at once.
            // A test waiting for new output needs a needle that has not appeared before.
            if (r.seen.find(needle) != std::string::npos) return true;
            std::vector<Chunk> got;
            auto e = r.rx->try_recv(got, 1 << 20);
            if (!e) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            for (const auto& c : got) r.seen.append(c->begin(), c->end());
            // The last chunks can arrive together with the close, so they are added to seen before
            // this check.
            if (*e == async::RecvStatus::Closed) {
                r.exit_code = static_cast<int>(r.rx->close_code());
                return r.seen.find(needle) != std::string::npos;
            }
        }
        return false;
    }

    bool wait_closed(Reader& r, std::chrono::seconds limit = 10s) {
        // The needle is text that no test prints, so the call ends at the close or at the time
        // limit.
        read_until(r, "\x01never\x02", limit);
        return r.exit_code.has_value();
    }

    std::unique_ptr<PtyHandle> spawn(SpawnRequest req, Reader& r, std::function<void(int)> on_exit = {}) {
        auto h = PtyHandle::spawn(io_, *reaper_, req);
        EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().chain().back());
        if (!h.ok()) return nullptr;
        // Subscribing before start() means that the shell's first output can't be missed.
        r.rx = OutputChannel::subscribe((*h)->output(), io_.get_executor());
        (*h)->start(std::move(on_exit));
        return std::move(h).value();
    }

    // The file name is fixed, so a second call in the same test would overwrite the first script.
    std::string script(const std::string& body) {
        auto p = fs::path(tmp_) / "shell.sh";
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    // Declared first and so destroyed last: the work guard and the reaper both refer to it.
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::unique_ptr<ChildReaper> reaper_;
    std::vector<std::thread> threads_;
    std::string tmp_;
};

TEST_F(PtyTest, ShellEchoesResizesAndReportsItsExit) {
    Reader r;
    std::promise<int> exited;
    auto pty = spawn({"/bin/sh", tmp_, {}, 80, 24}, r, [&](int code) { exited.set_value(code); });
    ASSERT_TRUE(pty && pty->pid());
    EXPECT_TRUE(run(pty->write(Bytes{})).ok());
    // The terminal echoes the typed command, quotes included, so a plain "hi" can come only from
    // the shell having run it. stty prints rows before columns, hence "24 80" for a request of 80
    // by 24.
    std::string cmd = "echo h''i; stty size\n";
    ASSERT_TRUE(run(pty->write(Bytes(cmd.begin(), cmd.end()))).ok());
    EXPECT_TRUE(read_until(r, "hi\r\n24 80"));
    // The first cwd report comes about half a second after start.
    EXPECT_TRUE(read_until(r, "\x1b]7;file://")) << r.seen;
    EXPECT_NE(r.seen.find(tmp_ + "\x07"), std::string::npos);

    ASSERT_TRUE(run(pty->resize(132, 50)).ok());
    cmd = "stty size; exit 3\n";
    ASSERT_TRUE(run(pty->write(Bytes(cmd.begin(), cmd.end()))).ok());
    EXPECT_TRUE(read_until(r, "50 132"));
    ASSERT_TRUE(wait_closed(r));
    EXPECT_EQ(*r.exit_code, 3);
    // get() waits for the exit callback, which may run after the channel has closed.
    EXPECT_EQ(exited.get_future().get(), 3);
    // Reaped: no zombie left.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*pty->pid()), nullptr, WNOHANG), -1);
    EXPECT_FALSE(run(pty->write(Bytes{'x'})).ok());
}

TEST_F(PtyTest, ChildStartsWithCleanDescriptorsAndSignals) {
    ::signal(SIGPIPE, SIG_IGN);
    // The shell keeps its script open, so that one is allowed.
    Reader r;
    // The script lists the shell's own descriptors, and its -lname test skips the one open on the
    // script. Since exec keeps the process, grep's status shows the signal state the shell was
    // started with.
    auto pty = spawn({script("find /proc/$$/fd -lname '*shell.sh' -o -type l -printf '%f '; echo; "
                             "echo \"dir=$(pwd) term=$TERM\"; exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n"),
                      std::nullopt, {{"HOME", tmp_}}, 80, 24},
                     r);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(wait_closed(r));
    EXPECT_NE(r.seen.find("0 1 2 \r\n"), std::string::npos) << r.seen;
    EXPECT_NE(r.seen.find("SigBlk:\t0000000000000000"), std::string::npos) << r.seen;
    // Ignored signals stay ignored across exec, so without a reset in the child the SIGPIPE
    // setting above would show up here.
    EXPECT_NE(r.seen.find("SigIgn:\t0000000000000000"), std::string::npos) << r.seen;
    // With no directory requested, the shell starts in the HOME given in the request.
    EXPECT_NE(r.seen.find("dir=" + tmp_ + " term=xterm-256color"), std::string::npos) << r.seen;
}

TEST_F(PtyTest, KillEscalatesForAShellThatIgnoresHangup) {
    Reader r;
    auto pty = spawn({script("trap '' HUP; echo ready; while :; do sleep 1; done\n"), std::nullopt, {}, 80, 24}, r);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(read_until(r, "ready"));
    EXPECT_TRUE(run(pty->kill()).ok());
    ASSERT_TRUE(wait_closed(r));
    // After kill() the channel closes with 0, not with 128 plus a signal number.
    EXPECT_EQ(*r.exit_code, 0);
    const pid_t pid = static_cast<pid_t>(*pty->pid());
    // Signal 0 still succeeds for a zombie, so a failure means that the child was also reaped. The
    // reaper gets about two seconds for this.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST_F(PtyTest, SpawnRefusesBadInputWithoutLeavingAChild) {
    // Explicit lengths keep the NUL bytes inside the strings. Passed on as a C string,
    // "/bin/sh\0x" would end at the NUL and start /bin/sh. A name that is empty or contains "="
    // can't be written as a NAME=value entry.
    const SpawnRequest bad[] = {
        {"/nonexistent/shell", std::nullopt, {}, 80, 24},
        {"no-such-shell-anywhere", std::nullopt, {}, 80, 24},
        {"/bin/sh", std::nullopt, {{"A=B", "x"}}, 80, 24},
        {"/bin/sh", std::nullopt, {{"", "x"}}, 80, 24},
        {"/bin/sh", std::nullopt, {{"A", std::string("x\0y", 3)}}, 80, 24},
        {std::string("/bin/sh\0x", 9), std::nullopt, {}, 80, 24},
        {"/bin/sh", std::string("/tmp\0x", 6), {}, 80, 24},
        {tmp_, std::nullopt, {}, 80, 24},  // a directory
    };
    for (const auto& req : bad) {
        auto h = PtyHandle::spawn(io_, *reaper_, req);
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error().message(), "Failed to spawn shell process");
    }
    // waitpid would return 0 for a child still running and a pid for a zombie. Because -1 covers
    // the whole process, a child left by another test would fail this too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child at all
}

TEST_F(PtyTest, AFailedExecNamesTheProgramAndTheOsError) {
    // Executable, but neither a binary nor a script: execve refuses it.
    const auto program = fs::path(tmp_) / "not-a-program";
    std::ofstream(program) << "plain text\n";
    // Without the execute bit, execve would fail with a permission error before looking at the
    // content.
    fs::permissions(program, fs::perms::owner_all);
    // The exec error has to come back as the result of spawn() itself, so a caller never gets a
    // handle to a shell that did not start.
    auto h = PtyHandle::spawn(io_, *reaper_, {program.string(), std::nullopt, {}, 80, 24});
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().chain().back(), "exec " + program.string() + ": Exec format error (os error 8)");
}

}  // namespace
