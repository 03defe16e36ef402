// Finding, installing, upgrading and starting the daemon on the fixture host,
// with the real daemon build and fake ones.
#include "log_capture.hpp"
#include "remote/daemon_deploy.hpp"
#include "quorl/base/shell_quote.hpp"
#include "sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <fstream>

using namespace quorl::app;
using quorl::shell_quote;
using quorl::single_quote;
using namespace quorl::test;

namespace {

// Runs DaemonDeployer over real SSH connections and judges it from outside, by checksums of files
// in the account's home, the number of daemon processes and the captured log. find_remote_daemon
// yields the path of a usable daemon, installing one if needed; ensure_daemon goes on to a running
// daemon and returns a DaemonRef, whose cli builds the command lines. Each test calls reset_remote
// before it connects, because files and processes in the account can outlive a test and the
// .bashrc shapes what the remote shell does.
const fs::path kRealDaemon =
    fs::path(QUORL_SHARE_DIR) / "daemon-binaries" / "x86_64-unknown-linux-gnu" / "quorl-session-daemon";
const fs::path kArmDaemon =
    fs::path(QUORL_SHARE_DIR) / "daemon-binaries" / "aarch64-unknown-linux-gnu" / "quorl-session-daemon";

// A clean remote account: no daemon running, no ~/.quorl, a plain .bashrc.
void reset_remote(const Sshd& s, const std::string& bashrc = "# test user\n") {
    // Processes go before files: a daemon that survived the reset would run on without its socket
    // file and still be counted by daemons_running.
    s.kill_user_processes();
    // The text travels in a file, so its quotes and line breaks need no escaping on the command
    // line below. The temporary stream closes at the end of this statement, so the file is
    // complete when it is read.
    std::ofstream(s.root / "bashrc") << bashrc;
    s.as_user("rm -rf ~/.quorl ~/bin \"$HOME/it's a home\" ~/pwned && cat " + (s.root / "bashrc").string() +
              " > ~/.bashrc");
}

std::shared_ptr<SshConnection> connect(const Sshd& s) {
    auto r = block_on(SshConnection::connect(
        SshConfig{"127.0.0.1", s.user, SshAuth{SshAuth::Key{s.key_ed25519, std::nullopt}}, s.port}));
    // ASSERT macros can only be used in functions returning void, so this helper reports failure
    // by throwing, which fails the calling test.
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
}

// sha256sum prints 64 hex digits and then the file name; the name is cut off so that equal files
// at different paths compare equal.
std::string sha(const fs::path& p) { return sh_output("sha256sum " + single_quote(p.string())).substr(0, 64); }

// A fake build under a root of its own, for DeployOptions::binary_roots.
fs::path fake_root(const Sshd& s, const std::string& name, const std::string& content) {
    // Mirrors the layout of the bundled builds, a directory per target with the binary inside: the
    // name "fails" gives fakes/fails/x86_64-unknown-linux-gnu/quorl-session-daemon.
    auto root = s.root / "fakes" / name;
    auto dir = root / "x86_64-unknown-linux-gnu";
    fs::create_directories(dir);
    std::ofstream(dir / "quorl-session-daemon", std::ios::binary) << content;
    return root;
}

int daemons_running(const Sshd& s) {
    // -f matches the whole command line, so a run without --socket, such as a version check, is
    // not counted. -u keeps out other users' processes that hold the same text, such as the shell
    // running this pgrep. With no match pgrep prints 0.
    auto out = sh_output("pgrep -u " + s.user + " -c -f 'quorl-session-daemon --socket'");
    return std::atoi(out.c_str());
}

}  // namespace

TEST(RemoteDeploy, FreshInstallStartsAndListsNoSessionsThenStaysHealthy) {
    QUORL_NEED_ROOT_SSHD(s);
    ASSERT_TRUE(fs::exists(kRealDaemon));
    reset_remote(*s);
    LogCapture logs;
    DaemonDeployer m;
    auto c = connect(*s);
    auto ref = block_on(m.ensure_daemon(c));
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(ref->path, "~/.quorl/bin/quorl-session-daemon");
    EXPECT_EQ(ref->socket, "~/.quorl/daemon-0.1.3.sock");
    EXPECT_EQ(sha(s->home / ".quorl/bin/quorl-session-daemon"), sha(kRealDaemon));
    // A leftover .new file would be an upload that was neither moved into place nor removed.
    EXPECT_FALSE(fs::exists(s->home / ".quorl/bin/quorl-session-daemon.new"));
    EXPECT_TRUE(logs.saw("started and verified"));

    auto list = block_on(c->exec(ref->cli("session list --json")));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->exit_status, 0);
    EXPECT_EQ(trim(list->output), "[]");

    // Drops the lines of the first start, so the checks below speak only of the second call.
    logs.take();
    auto again = block_on(m.ensure_daemon(c));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(logs.saw("Remote daemon v0.1.3 is healthy and responding"));
    EXPECT_FALSE(logs.saw("Starting daemon"));
    EXPECT_EQ(daemons_running(*s), 1);
}

TEST(RemoteDeploy, LoginBannerAndAHomeWithASpaceAndAQuote) {
    QUORL_NEED_ROOT_SSHD(s);
    std::string odd_home = (s->home / "it's a home").string();
    // Each remote command now prints a banner line first and sees a HOME with a space and an
    // apostrophe in it. The directory is made before the cd, as the reset removed it.
    reset_remote(*s, "echo 'Welcome to the test host'\nexport HOME=" + single_quote(odd_home) +
                         "\nmkdir -p \"$HOME\"\ncd \"$HOME\"\n");
    DaemonDeployer m;
    auto c = connect(*s);
    auto ref = block_on(m.ensure_daemon(c));
    ASSERT_TRUE(ref) << ref.error().message();
    // The install has to follow the HOME that the remote shell reports, not the account's home
    // directory.
    EXPECT_EQ(sha(fs::path(odd_home) / ".quorl/bin/quorl-session-daemon"), sha(kRealDaemon));
    auto list = block_on(c->exec(ref->cli("session list --json")));
    ASSERT_TRUE(list);
    // Only the last line is compared, because the banner comes before the command's own output.
    EXPECT_EQ(last_line(list->output), "[]");
    EXPECT_EQ(daemons_running(*s), 1);
}

TEST(RemoteDeploy, OutdatedDaemonOnPathIsLeftAndACurrentOneIsUsed) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s, "export PATH=\"$HOME/bin:$PATH\"\n");
    s->as_user("mkdir -p ~/bin && printf '#!/bin/sh\\necho quorl-session-daemon 0.0.9\\n' > ~/bin/quorl-session-daemon "
               "&& chmod +x ~/bin/quorl-session-daemon");
    // Taken before the upgrade, to show that the new build goes to ~/.quorl/bin and the user's own
    // file keeps its content.
    auto old_sha = sha(s->home / "bin/quorl-session-daemon");
    LogCapture logs;
    DaemonDeployer m;
    auto c = connect(*s);
    auto path = block_on(m.find_remote_daemon(c));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, "~/.quorl/bin/quorl-session-daemon");
    EXPECT_TRUE(logs.saw("Daemon on PATH is outdated, upgrading..."));
    EXPECT_EQ(sha(s->home / "bin/quorl-session-daemon"), old_sha);
    EXPECT_EQ(sha(s->home / ".quorl/bin/quorl-session-daemon"), sha(kRealDaemon));

    // A current build on PATH wins, by the path the remote shell printed.
    s->as_user("cp ~/.quorl/bin/quorl-session-daemon ~/bin/quorl-session-daemon");
    auto on_path = block_on(m.find_remote_daemon(c));
    ASSERT_TRUE(on_path);
    EXPECT_EQ(*on_path, (s->home / "bin/quorl-session-daemon").string());
}

TEST(RemoteDeploy, BadBuildsNeverReplaceTheInstalledDaemon) {
    QUORL_NEED_ROOT_SSHD(s);
    struct Case {
        const char* name;
        std::string content;
        // Only the start of the message is compared; what follows may depend on the host.
        std::string error_start;
    };
    // The four builds fail in different ways: a wrong version, success without any version text, a
    // file the shell cannot execute (status 126), and a program that fails by itself, whose stderr
    // must show in the message. The garbage string is given its length because it holds a zero
    // byte, where a plain C string would end.
    const Case cases[] = {
        {"old version", "#!/bin/sh\necho quorl-session-daemon 0.0.9\n",
         "Uploaded daemon binary reports another version than 0.1.3:\nquorl-session-daemon 0.0.9"},
        {"exits at once", "#!/bin/sh\nexit 0\n", "Uploaded daemon binary reports another version than 0.1.3:"},
        {"garbage", std::string("\x7f" "ELF\x01\x02garbage bytes\x00\xff", 22),
         "Uploaded daemon binary but it failed to run on remote host (exit 126):"},
        {"fails", "#!/bin/sh\necho broken >&2\nexit 3\n",
         "Uploaded daemon binary but it failed to run on remote host (exit 3):\nbroken\nArchitecture mismatch? Remote: "
         "x86_64"},
    };
    for (const auto& c : cases) {
        reset_remote(*s);
        // An outdated installed daemon, which a failed install must leave as it is.
        s->as_user("mkdir -p ~/.quorl/bin && printf '#!/bin/sh\\necho quorl-session-daemon 0.0.1\\n' > "
                   "~/.quorl/bin/quorl-session-daemon && chmod +x ~/.quorl/bin/quorl-session-daemon");
        auto installed = sha(s->home / ".quorl/bin/quorl-session-daemon");
        DeployOptions o;
        // The fake root replaces the default ones, so the real build cannot be picked instead.
        o.binary_roots = {fake_root(*s, c.name, c.content)};
        DaemonDeployer m(o);
        auto conn = connect(*s);
        auto r = block_on(m.ensure_daemon(conn));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.name << ": " << r.error().message();
        EXPECT_EQ(sha(s->home / ".quorl/bin/quorl-session-daemon"), installed) << c.name;
        EXPECT_FALSE(fs::exists(s->home / ".quorl/bin/quorl-session-daemon.new")) << c.name;
        // The failure must come before the start step, so no daemon may be running, neither the
        // bad build nor the outdated one.
        EXPECT_EQ(daemons_running(*s), 0) << c.name;
    }
}

TEST(RemoteDeploy, NoBuildForTheArchitectureNamesIt) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    DeployOptions o;
    // No test creates this directory, so the search for an x86_64 build comes up empty.
    o.binary_roots = {s->root / "fakes" / "empty"};
    DaemonDeployer m(o);
    auto r = block_on(m.find_remote_daemon(connect(*s)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "No bundled daemon binary for architecture 'x86_64'. Install manually on the remote host:\n"))
        << r.error().message();
}

// The fixture host made to look like an ARM one: `uname -m` answers aarch64
// (a shim first on PATH), and each path the installed daemon is run by is a
// bash function that runs it through qemu-aarch64-static, standing in for the
// binfmt_misc registration this machine may not have.
TEST(RemoteDeploy, AnAarch64HostGetsTheAarch64Build) {
    QUORL_NEED_ROOT_SSHD(s);
    if (!fs::exists(kArmDaemon)) GTEST_SKIP() << "built with -DQUORL_DAEMON_AARCH64=OFF";
    ASSERT_EQ(sh("command -v qemu-aarch64-static >/dev/null"), 0) << "needs qemu-user-static";
    const std::string target = (s->home / ".quorl/bin/quorl-session-daemon").string();
    // Bash allows slashes in function names and looks for functions before files, so a command
    // word that expands to this path runs the function. The .new twin is needed because an upload
    // is run under that name before it replaces the target.
    reset_remote(*s, "export PATH=\"$HOME/bin:$PATH\"\n"
                     "function " + target + " { qemu-aarch64-static " + target + " \"$@\"; }\n"
                     "function " + target + ".new { qemu-aarch64-static " + target + ".new \"$@\"; }\n");
    s->as_user("mkdir -p ~/bin && printf '#!/bin/sh\\necho aarch64\\n' > ~/bin/uname && chmod +x ~/bin/uname");
    LogCapture logs;
    DaemonDeployer m;
    auto c = connect(*s);
    auto path = block_on(m.find_remote_daemon(c));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, "~/.quorl/bin/quorl-session-daemon");
    EXPECT_TRUE(logs.saw("Installing daemon v0.1.3 on remote host (arch: aarch64)..."));
    EXPECT_EQ(sha(target), sha(kArmDaemon));
    // If both builds had the same checksum, the comparison above could not tell which one was
    // installed.
    EXPECT_NE(sha(kArmDaemon), sha(kRealDaemon));
    EXPECT_FALSE(fs::exists(target + ".new"));
    auto header = sh_output("readelf --file-header " + single_quote(target));
    EXPECT_NE(header.find("AArch64"), std::string::npos) << header;

    // Installed and current: the next lookup runs its version check (through
    // the emulator) and installs nothing.
    logs.take();
    auto again = block_on(m.find_remote_daemon(c));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, "~/.quorl/bin/quorl-session-daemon");
    EXPECT_TRUE(logs.saw("Remote daemon version: 'quorl-session-daemon 0.1.3', expected: '0.1.3', match: true"));
    EXPECT_FALSE(logs.saw("Installing daemon"));
}

TEST(RemoteDeploy, StaleSocketIsReplacedByARunningDaemon) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    // Binding creates the socket file, and the process then exits without removing it. That leaves
    // what a crashed daemon would: a path that exists with nobody listening.
    s->as_user("mkdir -p ~/.quorl && /usr/bin/python3 -c \"import socket,os; "
               "socket.socket(socket.AF_UNIX).bind(os.path.expanduser('~/.quorl/daemon-0.1.3.sock'))\"");
    ASSERT_TRUE(fs::exists(s->home / ".quorl/daemon-0.1.3.sock"));
    LogCapture logs;
    DaemonDeployer m;
    auto c = connect(*s);
    auto ref = block_on(m.ensure_daemon(c));
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_TRUE(logs.saw("Versioned socket exists but not responding: "));
    EXPECT_TRUE(logs.saw("started and verified"));
    EXPECT_EQ(daemons_running(*s), 1);
}

TEST(RemoteDeploy, TwoParallelEnsureDaemonCallsLeaveOneDaemon) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    DaemonDeployer m;
    // Each call gets a connection of its own, so sharing one cannot put them in order; only the
    // deployer is common to both.
    auto c1 = connect(*s);
    auto c2 = connect(*s);
    boost::asio::io_context ctx;
    // The starting error stays in place if a call never finishes, so the assertions below would
    // then fail with "not run".
    quorl::Result<DaemonRef> got[2] = {quorl::Error("not run"), quorl::Error("not run")};
    auto call = [](DaemonDeployer& m, std::shared_ptr<SshConnection> c,
                   quorl::Result<DaemonRef>& out) -> boost::asio::awaitable<void> {
        out = co_await m.ensure_daemon(std::move(c));
    };
    boost::asio::co_spawn(ctx, call(m, c1, got[0]), boost::asio::detached);
    boost::asio::co_spawn(ctx, call(m, c2, got[1]), boost::asio::detached);
    ctx.run();
    ASSERT_TRUE(got[0]) << got[0].error().message();
    ASSERT_TRUE(got[1]) << got[1].error().message();
    EXPECT_EQ(daemons_running(*s), 1);
    // Two uploads mixed into one file would show here as a different checksum.
    EXPECT_EQ(sha(s->home / ".quorl/bin/quorl-session-daemon"), sha(kRealDaemon));
}

TEST(RemoteDeploy, CommandLinesQuoteEveryPathAndSocket) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    // The socket holds a semicolon and a second command. cli leaves ~/ outside the quotes so the
    // shell still expands it, and puts the rest in single quotes, where the semicolon is plain
    // text.
    DaemonRef ref{"~/.quorl/bin/quorl-session-daemon", "~/.quorl/x;touch ~/pwned"};
    EXPECT_EQ(ref.cli("session list --json 2>&1"),
              "~/'.quorl/bin/quorl-session-daemon' --socket ~/'.quorl/x;touch ~/pwned' session list --json 2>&1");
    auto c = connect(*s);
    auto r = block_on(c->exec(ref.cli("session list --json 2>&1")));
    ASSERT_TRUE(r);
    // The reset removed any installed daemon, so the command has to fail; the check that matters
    // is the next one, as an unquoted semicolon would have run the touch regardless.
    EXPECT_NE(r->exit_status, 0);
    EXPECT_FALSE(fs::exists(s->home / "pwned"));
}
