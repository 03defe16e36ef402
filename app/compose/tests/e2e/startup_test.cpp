// Start-up with the real daemon in temporary HOMEs: keep an answering
// daemon, launch one when none answers, clear only what serves our socket,
// and give up after the fixed number of attempts.
#include "local/event_fanout.hpp"
#include "core/log.hpp"

#include "support/real_daemon.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace quorl::app;
using namespace quorl::app::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// Gives 0 when the path cannot be read, so a missing file never equals an existing one. The tests
// compare inodes to tell a socket file that was kept from one that was created anew at the same
// path.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The kernel separates the arguments with NUL bytes, so an argument containing spaces stays whole.
// A process that is gone gives an empty list.
std::vector<std::string> cmdline_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

// Fields after the command name of /proc/<pid>/stat: state is [0], ppid [1], session [3].
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // split begins after the last one. For "12 (a b) S 1 12 12" the fields are S, 1, 12, 12.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> out;
    std::string f;
    while (rest >> f) out.push_back(f);
    return out;
}

// Each entry under fd is a link to what the descriptor has open. Through the error code a vanished
// process gives an empty list, and a link that cannot be read gives an empty string.
std::vector<std::string> fd_targets(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out.push_back(fs::read_symlink(fd.path(), ec).string());
    }
    return out;
}

// There is no PATH search, so the first argument must be a full path. The process is a child of
// the test, which has to reap it with waitpid. Returns -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // posix_spawn wants non-const pointers but does not write through them; they point into args,
    // which outlives the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

class StartupTest : public RealDaemonTest {};

}  // namespace

// Every area is registered before start-up: rows that need no service answer
// at once, the others say the state is not ready, before and after the run.
TEST_F(StartupTest, RowsReachTheirServicesOnlyWhileTheAppRuns) {
    const char* kNotReady = "Application state is not ready";
    for (const char* name : {"session_list", "app_store_get", "orchestrator_info", "remote_session_list"}) {
        nlohmann::json args = nlohmann::json::object();
        // Arguments are decoded before the handler runs, so this row gets a full set; otherwise
        // the rejection could be about a missing key instead of the state.
        if (std::string_view(name) == "remote_session_list") args = {{"hostId", "h"}, {"hostname", "x"}, {"username", "u"}, {"authMethod", "agent"}};
        EXPECT_EQ(rejection(name, args), kNotReady) << name;
    }
    EXPECT_FALSE(ok("template_list", nlohmann::json::object()).empty());
    start_app();
    EXPECT_TRUE(ok("session_list", nlohmann::json::object()).is_array());
    app.stop();
    // Stopping must empty the services again, so the same row that answered a moment ago is back
    // to the first rejection.
    EXPECT_EQ(rejection("session_list", nlohmann::json::object()), kNotReady);
}

TEST_F(StartupTest, AnsweringDaemonIsKeptWithItsSessions) {
    start_app();
    auto created = ok("session_create", {{"name", "survivor"}});
    // The process id, the socket's inode and the token together identify this daemon. A restart
    // would change at least the process id, even if the new daemon used the same paths.
    const auto pids = find_daemon_pids(socket_path());
    ASSERT_EQ(pids.size(), 1u);
    const ino_t socket_inode = inode_of(socket_path());
    const std::string token = slurp(data_dir() / "daemon.token");
    app.stop();
    state.reset();  // the application quits; the daemon stays

    int attempts_after_launch = 0;
    auto o = options();
    // Counts retry attempts; zero after the second start means the first connection was answered.
    o.on_retry_attempt = [&](int) { ++attempts_after_launch; };
    start_app(o);
    EXPECT_EQ(attempts_after_launch, 0) << "nothing may be launched";
    EXPECT_EQ(find_daemon_pids(socket_path()), pids);
    EXPECT_EQ(inode_of(socket_path()), socket_inode);
    EXPECT_EQ(slurp(data_dir() / "daemon.token"), token);
    auto list = ok("session_list", nlohmann::json::object());
    ASSERT_EQ(list.size(), 1u);
    // The session was created through the first application, so finding the same id proves that
    // the daemon held it in between.
    EXPECT_EQ(list[0]["id"], created["id"]);
    EXPECT_EQ(list[0]["name"], "survivor");
}

TEST_F(StartupTest, LaunchedDaemonIsDetachedAndLogsToDaemonLog) {
    // A descriptor the daemon must not inherit.
    const fs::path marker = home.path() / "marker";
    // Opened without O_CLOEXEC on purpose: the descriptor would survive an exec, so only the
    // launcher's own care can keep it out of the daemon.
    int marker_fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(marker_fd, 0);

    int attempts = 0;
    auto o = options();
    o.on_retry_attempt = [&](int) { ++attempts; };
    start_app(o);
    ::close(marker_fd);
    // No daemon ran before this test, so start-up must have gone through at least one retry.
    EXPECT_GE(attempts, 1);

    auto pids = find_daemon_pids(socket_path());
    ASSERT_EQ(pids.size(), 1u);
    const pid_t pid = pids[0];
    EXPECT_EQ(cmdline_of(pid), (std::vector<std::string>{(build_bin_dir() / "quorl-session-daemon").string(), "daemon"}));

    auto st = stat_fields(pid);
    ASSERT_GE(st.size(), 4u);
    // Field 3 is the session id. It must differ from the test's own session, or the daemon would
    // share the fate of the terminal or login that started the application.
    EXPECT_NE(st[3], std::to_string(::getsid(0))) << "a session of its own";
    // Cross-checks the parsed field against the system call, which also shows that the field
    // positions are right.
    EXPECT_EQ(::getsid(pid), std::stoi(st[3]));
    EXPECT_NE(st[1], std::to_string(::getpid())) << "not our child, so never our zombie";

    const fs::path log = data_dir() / "daemon.log";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), log);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), log);
    for (const auto& target : fd_targets(pid)) EXPECT_NE(target, marker.string());
    // The daemon writes this line in its own time, so the log is polled, not read once.
    EXPECT_TRUE(wait_until([&] { return slurp(log).find("Daemon listening on") != std::string::npos; }));
}

TEST_F(StartupTest, DaemonLogIsKeptWithinItsCapWhileTheAppRuns) {
    auto o = options();
    // A short interval and a small cap let the test trip the size check quickly.
    o.daemon_log_check = std::chrono::milliseconds(50);
    o.daemon_log_max_bytes = 4096;
    start_app(o);
    const fs::path log = data_dir() / "daemon.log";
    // The line must be in the log before it is cut, because the moved-aside copy is searched for
    // it below.
    ASSERT_TRUE(wait_until([&] { return slurp(log).find("Daemon listening on") != std::string::npos; }));
    // The daemon's own lines grow it past the cap: it moves aside and starts again.
    {
        // Appends 10001 bytes, well past the cap of 4096, without disturbing what the daemon
        // wrote.
        std::ofstream out(log, std::ios::app);
        out << std::string(10000, 'x') << "\n";
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir() / "daemon.log.1"); }));
    EXPECT_NE(slurp(data_dir() / "daemon.log.1").find("Daemon listening on"), std::string::npos);
    // The copy can appear before the log itself is emptied, so the size is polled as well.
    EXPECT_TRUE(wait_until([&] { return fs::file_size(log) <= 4096; }));
    // The running daemon still writes to the emptied file: a session it
    // creates is logged there, at the start.
    ok("session_create", {{"name", "after the cut"}});
    EXPECT_TRUE(wait_until([&] { return fs::file_size(log) > 0; }));
    // The daemon keeps its descriptor across the cut. Were it to write at its old offset, the file
    // would begin with a run of zero bytes; a first byte other than zero shows that it appends.
    EXPECT_NE(slurp(log).substr(0, 1), std::string(1, '\0')) << "no hole before the daemon's next line";
}

TEST_F(StartupTest, StaleSocketAndTokenAreReplaced) {
    fs::create_directories(data_dir());
    {
        // A socket file whose listener has died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zero-initialised, so copying at most one byte less than the size of sun_path leaves the
        // path terminated.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves a path that exists but refuses connections.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    std::ofstream(data_dir() / "daemon.token") << "stale";
    const ino_t stale_inode = inode_of(socket_path());
    // Held by a second name, the stale inode cannot be reused by the new socket.
    fs::create_hard_link(socket_path(), home.path() / "stale-socket");
    start_app();
    EXPECT_NE(inode_of(socket_path()), stale_inode);
    EXPECT_NE(slurp(data_dir() / "daemon.token"), "stale");
    EXPECT_TRUE(ok("session_list", nlohmann::json::object()).is_array());
}

TEST_F(StartupTest, CandidateThatExitsAtOnceGivesUpAfterTheLastAttempt) {
    TempDir bin;
    const fs::path fake = bin.path() / "quorl-session-daemon";
    std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
    fs::permissions(fake, fs::perms::owner_all);

    int attempts = 0;
    auto o = options();
    o.exe_dir = bin.path();
    o.retry_wait = std::chrono::milliseconds(1);  // the count matters here, not the pace
    // Keeps the number passed in, not a count of calls, so the check below sees the number of the
    // last attempt.
    o.on_retry_attempt = [&](int n) { attempts = n; };
    auto r = AppState::init_blocking({}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(attempts, 26);
    // The text names 5s even though the waits here are 1 ms: it is not a measured time. The inner
    // part is the error of a single connection.
    EXPECT_EQ(r.error().message(),
              "Failed to connect to daemon after 5s: Failed to connect to daemon: " + socket_path().string());
}

TEST_F(StartupTest, OnlyTheDaemonServingOurSocketIsStopped) {
    fs::create_directories(data_dir());
    // A daemon-named process that holds our socket and never answers.
    const std::string hung_script =
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1]); s.listen(8)\n"
        "time.sleep(120)\n";
    // bash hands the words after its script over as $0 and $1, here the Python source and the
    // socket path. exec -a sets the name seen in the command line and keeps the process id, so
    // hung is the id of the Python process itself.
    pid_t hung = spawn({"/bin/bash", "-c", "exec -a quorl-session-daemon /usr/bin/python3 -c \"$0\" \"$1\"",
                        hung_script, socket_path().string()});
    ASSERT_GT(hung, 0);
    // Waits until the lookup by socket finds exactly this process; before the bind, start-up would
    // have nothing to stop.
    ASSERT_TRUE(wait_until([&] { return find_daemon_pids(socket_path()) == std::vector<pid_t>{hung}; }));
    std::ofstream(data_dir() / "daemon.token") << "token of the hung one";
    // Named like the daemon but serving nothing.
    pid_t decoy = spawn({"/bin/bash", "-c", "exec -a quorl-session-daemon-decoy sleep 120"});
    ASSERT_GT(decoy, 0);
    // A real daemon of another HOME.
    TempDir other_home;
    const fs::path other_socket = other_home.path() / ".quorl" / "daemon.sock";
    {
        // HOME is switched for the launch alone; the application started below must see the test's
        // own HOME again.
        ScopedHome other(other_home.path());
        fs::create_directories(other_home.path() / ".quorl");
        ASSERT_TRUE(launch_daemon(build_bin_dir() / "quorl-session-daemon", other_home.path() / ".quorl").ok());
    }
    ASSERT_TRUE(wait_until([&] { return find_daemon_pids(other_socket).size() == 1; }));
    const pid_t other_daemon = find_daemon_pids(other_socket).at(0);

    std::vector<std::string> infos;
    // Log lines may arrive from threads of the runtime while the test thread runs.
    std::mutex mu;
    set_log_sink([&](LogLevel level, const std::string& m) {
        std::lock_guard lock(mu);
        if (level == LogLevel::Info) infos.push_back(m);
    });
    auto o = options();
    o.attempt_timeout = std::chrono::milliseconds(300);  // the hung one must not hold start-up
    start_app(o);
    // The sink refers to locals of this test, so it is removed before they go out of scope.
    set_log_sink(nullptr);

    int status = 0;
    // As a child of the test, the stopped process stays a zombie until it is reaped here. The
    // status also shows how it ended: by SIGTERM, not by an exit of its own or SIGKILL.
    EXPECT_EQ(::waitpid(hung, &status, 0), hung);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(process_alive(decoy));
    EXPECT_TRUE(process_alive(other_daemon));
    EXPECT_TRUE(ok("session_list", nlohmann::json::object()).is_array());
    {
        std::lock_guard lock(mu);
        ASSERT_GE(infos.size(), 2u);
        EXPECT_EQ(infos[0], "No responsive daemon, will start one: Daemon did not answer: " + socket_path().string());
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Killed stale daemon process(es)"), infos.end());
    }

    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
    // This daemon serves the other HOME's socket and outlives its launcher, so the test has to
    // stop it itself.
    stop_daemons(other_socket);
}

TEST_F(StartupTest, RealDaemonRefusesATokenWithANewline) {
    start_app();
    // The running daemon still holds the token without the newline, while a new connection reads
    // the changed file. The rejection shows that the newline is neither trimmed by the client nor
    // ignored by the daemon.
    std::ofstream(data_dir() / "daemon.token", std::ios::app) << "\n";
    auto events = std::make_shared<EventQueue>(state->runtime->executor());
    auto r = run(state->runtime->executor(), DaemonClient::connect(socket_path(), events));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Daemon auth failed: permission denied: Authentication failed");
}

TEST_F(StartupTest, LaterServicesPlugInThroughHooks) {
    fs::path store_dir;
    bool dispatcher_running = false;
    AppStateHooks hooks;
    hooks.load_app_store = [&](const fs::path& dir) {
        store_dir = dir;
        // A null store is a valid answer from this hook, and start-up has to go on with it.
        return std::shared_ptr<AppStoreHandle>();
    };
    hooks.start_localhost_server = [&](AppState& s) -> boost::asio::awaitable<quorl::Result<std::uint16_t>> {
        // The event dispatcher and the other services exist before the server starts.
        dispatcher_running = s.daemon_client && s.orchestrator && s.session_subscribers;
        // The warning expected below holds only the context, not the inner reason about the
        // address.
        co_return quorl::Error("Address already in use").context("Failed to bind 127.0.0.1:0");
    };
    std::vector<std::string> warnings;
    set_log_sink([&](LogLevel level, const std::string& m) {
        if (level == LogLevel::Warn) warnings.push_back(m);
    });
    auto r = AppState::init_blocking(hooks, options());
    set_log_sink(nullptr);
    // A server that cannot start costs a warning and leaves the port at 0, but does not fail
    // start-up.
    ASSERT_TRUE(r.ok()) << r.error().message();
    state = r.value();
    EXPECT_EQ(store_dir, data_dir());
    EXPECT_TRUE(dispatcher_running);
    EXPECT_EQ(state->server_port, 0);
    EXPECT_EQ(warnings, std::vector<std::string>{"Failed to start localhost server: Failed to bind 127.0.0.1:0"});

    hooks.start_localhost_server = [](AppState&) -> boost::asio::awaitable<quorl::Result<std::uint16_t>> {
        co_return std::uint16_t{4242};
    };
    // The first application is released before the second one starts on the same HOME.
    state.reset();
    state = AppState::init_blocking(hooks, options()).value();
    EXPECT_EQ(state->server_port, 4242);
}
