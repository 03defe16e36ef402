// host_test and remote_host_metrics through the command table against the real
// sshd: figures of this machine, a fake nvidia-smi with recorded outputs, GPU
// processes owned by sessions of the real remote daemon, and the test's
// pass/fail rules driven by the remote user's .bashrc.
#include "hosts/commands/host.hpp"
#include "files/file_commands.hpp"
#include "files/file_system.hpp"
#include "remote/daemon_deploy.hpp"
#include "core/dispatcher.hpp"
#include "hosts/host_metrics.hpp"
#include "ssh/known_hosts.hpp"
#include "remote/connection_cache.hpp"
#include "remote/remote_session_manager.hpp"
#include "quorl/base/shell_quote.hpp"
#include "sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace quorl::app;
using namespace quorl::test;
using nlohmann::json;
using quorl::single_quote;

namespace {

const fs::path kFakeDir = fs::path(QUORL_SOURCE_DIR) / "tests/ssh/fake-nvidia";

// The command table with the host commands over their connection cache.
struct Commands {
    boost::asio::io_context io;
    Dispatcher dispatcher{io.get_executor()};
    std::shared_ptr<ConnectionCache> connections;
    DaemonDeployer deployer;
    explicit Commands(ConnectionOptions options = {}) {
        auto slot = make_slot<ConnectionCache>();
        register_host_commands(dispatcher, slot);
        connections = std::make_shared<ConnectionCache>(std::move(options));
        slot->set(connections);
    }
    CommandOutcome call(const std::string& name, json args) {
        auto r = block_on(dispatcher.invoke(name, std::move(args)));
        // Records come as ordered JSON text; the tests read them as trees.
        if (r && is_json_text(*r)) return json(result_value(*r));
        return r;
    }
};

json host_args(const Sshd& s, std::uint16_t port = 0) {
    return {{"hostId", "fixture"},        {"hostname", "127.0.0.1"}, {"port", port ? port : s.port},
            {"username", s.user},         {"authMethod", "key"},     {"keyPath", s.key_ed25519.string()}};
}

json test_args(const Sshd& s) {
    auto a = host_args(s);
    a.erase("hostId");
    return a;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_remote(const Sshd& s, const std::string& rel, const std::string& text) {
    auto tmp = s.root / "upload.tmp";
    std::ofstream(tmp) << text;
    s.as_user("mkdir -p \"$(dirname ~/" + rel + ")\" && cat " + single_quote(tmp.string()) + " > ~/" + rel);
}

// A clean remote account: no daemon, no fake GPU, the given .bashrc.
void reset_remote(const Sshd& s, const std::string& bashrc = "# test user\n") {
    s.kill_user_processes();
    s.as_user("rm -rf ~/.quorl ~/bin ~/fake-gpu ~/gpu.pid");
    write_remote(s, ".bashrc", bashrc);
}

// Installs the fake nvidia-smi on the remote PATH with its recorded outputs,
// the pids put in for @TRAIN@ and @OTHER@.
void install_fake_gpu(const Sshd& s, const std::string& train_pid, const std::string& other_pid) {
    write_remote(s, ".bashrc", "export PATH=\"$HOME/bin:$PATH\"\n");
    write_remote(s, "bin/nvidia-smi", slurp(kFakeDir / "nvidia-smi"));
    s.as_user("chmod +x ~/bin/nvidia-smi");
    for (const char* name : {"query-gpu.txt", "pmon.txt", "query-compute-apps.txt"}) {
        std::string text = slurp(kFakeDir / name);
        for (auto [key, value] : {std::pair{std::string("@TRAIN@"), train_pid}, {"@OTHER@", other_pid}})
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        write_remote(s, std::string("fake-gpu/") + name, text);
    }
}

// Types into a session (through the daemon's attach) a command that starts a
// child of its shell, standing in for a trainer; returns the child's pid.
std::string start_in_session(const Sshd& s, const std::string& attach, const std::string& pid_file) {
    s.as_user("rm -f ~/" + pid_file + "; { printf '%s\\n' 'sh -c \"echo \\$\\$ > ~/" + pid_file +
              "; exec sleep 600\" &'; sleep 30; } 2>/dev/null | " + attach +
              " > /dev/null 2>&1 & a=$!; for i in $(seq 100); do [ -s ~/" + pid_file +
              " ] && break; sleep 0.1; done; kill $a");
    std::string pid = slurp(s.home / pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
}

std::uint64_t local_mem_total() {
    auto line = sh_output("free -b | grep Mem");
    std::istringstream in(line);
    std::string label;
    std::uint64_t total = 0;
    in >> label >> total;
    return total;
}

// A loopback listener that counts the connections that reached it.
struct CountingListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    std::uint16_t port = 0;
    CountingListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~CountingListener() { ::close(fd); }
    int accepted() {
        int n = 0;
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
        return n;
    }
};

}  // namespace

TEST(HostMetrics, RealFiguresOfThisMachineWithoutNvidia) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    Commands c;
    auto r = c.call("remote_host_metrics", host_args(*s));
    ASSERT_TRUE(r) << r.error().message();
    const json& m = *r;
    EXPECT_EQ(m["hostname"], "127.0.0.1");
    EXPECT_EQ(m["has_nvidia"], false);
    EXPECT_EQ(m["gpus"], json::array());
    EXPECT_EQ(m["mem_total"].get<std::uint64_t>(), local_mem_total());
    EXPECT_GT(m["mem_used"].get<std::uint64_t>(), 0u);
    EXPECT_LE(m["mem_used"].get<std::uint64_t>(), m["mem_total"].get<std::uint64_t>());
    double cpu = m["cpu_percent"].get<double>();
    EXPECT_GE(cpu, 0.0);
    EXPECT_LE(cpu, 100.0);
    ASSERT_EQ(m["load_avg"].size(), 3u);
    // The 15-minute average barely moves within a second.
    double local15 = std::stod(sh_output("cut -d' ' -f3 /proc/loadavg"));
    EXPECT_NEAR(m["load_avg"][2].get<double>(), local15, 0.5 + local15 * 0.1);
    EXPECT_GT(m["load_avg"][0].get<double>() + m["load_avg"][1].get<double>() + local15, 0.0);
}

TEST(HostMetrics, FakeNvidiaGpusProcessesAndTheSessionThatOwnsThem) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s, "export PATH=\"$HOME/bin:$PATH\"\n");
    Commands c;
    auto conn = block_on(c.connections->get_or_connect("fixture", SshConfig{"127.0.0.1", s->user,
        SshAuth{SshAuth::Key{s->key_ed25519, std::nullopt}}, s->port}));
    ASSERT_TRUE(conn) << conn.error().message();
    // The daemon the app runs on the host, and a session in it named "train".
    auto ref = block_on(c.deployer.ensure_daemon(*conn));
    ASSERT_TRUE(ref) << ref.error().message();
    auto created = block_on((*conn)->exec(ref->cli("session create --name train --cols 80 --rows 24 --json")));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->exit_status, 0) << created->output;
    auto session = json::parse(created->output.substr(created->output.find('{')));
    std::string train_pid = start_in_session(*s, ref->cli("session attach " + std::string(session["id"])), "gpu.pid");
    ASSERT_FALSE(train_pid.empty());
    // A daemon on the default socket (an older install) with a session of its own.
    std::string legacy_cli = std::string(kRemoteDaemonPath) + " ";
    s->as_user(legacy_cli + "daemon > /dev/null 2>&1 < /dev/null & for i in $(seq 50); do "
               "test -S ~/.quorl/daemon.sock && break; sleep 0.1; done");
    auto legacy = block_on((*conn)->exec(legacy_cli + "session create --name legacy --cols 80 --rows 24 --json"));
    ASSERT_TRUE(legacy);
    ASSERT_EQ(legacy->exit_status, 0) << legacy->output;
    auto legacy_session = json::parse(legacy->output.substr(legacy->output.find('{')));
    std::string other_pid =
        start_in_session(*s, legacy_cli + "session attach " + std::string(legacy_session["id"]), "other.pid");
    ASSERT_FALSE(other_pid.empty());
    install_fake_gpu(*s, train_pid, other_pid);

    auto r = c.call("remote_host_metrics", host_args(*s));
    ASSERT_TRUE(r) << r.error().message();
    const json& m = *r;
    EXPECT_EQ(m["has_nvidia"], true);
    ASSERT_EQ(m["gpus"].size(), 2u);
    EXPECT_EQ(m["gpus"][0]["name"], "NVIDIA A100-SXM4-80GB");
    EXPECT_EQ(m["gpus"][0]["utilization"], 87.0);
    EXPECT_EQ(m["gpus"][0]["memory_used"], 40536.0);
    EXPECT_EQ(m["gpus"][0]["memory_total"], 81920.0);
    EXPECT_EQ(m["gpus"][0]["temperature"], 65.0);
    ASSERT_EQ(m["gpus"][0]["processes"].size(), 1u);
    const json& train = m["gpus"][0]["processes"][0];
    EXPECT_EQ(train["pid"].get<std::uint64_t>(), std::stoull(train_pid));
    EXPECT_EQ(train["name"], "/opt/tools/worker");
    EXPECT_EQ(train["memory_mb"], 40532.0);
    EXPECT_EQ(train["session_name"], "train");
    ASSERT_EQ(m["gpus"][1]["processes"].size(), 1u);
    EXPECT_EQ(m["gpus"][1]["processes"][0]["pid"].get<std::uint64_t>(), std::stoull(other_pid));
    EXPECT_EQ(m["gpus"][1]["processes"][0]["session_name"], "legacy");

    // A driver that fails: no GPUs, has_nvidia false, the other figures still there.
    s->as_user("touch ~/fake-gpu/fail");
    auto failed = c.call("remote_host_metrics", host_args(*s));
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ((*failed)["has_nvidia"], false);
    EXPECT_EQ((*failed)["gpus"], json::array());
    EXPECT_EQ((*failed)["mem_total"].get<std::uint64_t>(), local_mem_total());

    // A GPU query that hangs past the command limit counts as failed; the rest still arrives.
    s->as_user("rm ~/fake-gpu/fail && echo 5 > ~/fake-gpu/delay");
    HostCommandOptions quick;
    quick.command_timeout = std::chrono::milliseconds(1000);
    auto hung = block_on(collect_host_metrics(*conn, "127.0.0.1", quick));
    EXPECT_FALSE(hung.has_nvidia);
    EXPECT_TRUE(hung.gpus.empty());
    EXPECT_EQ(hung.mem_total, local_mem_total());
    s->kill_user_processes();
}

// Kibibytes of a /proc/self/status line ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// A GPU query printing 30 MiB (no real host does) fails the GPU figure at the
// output bound without costing the app more than a few MiB, and the other
// figures still arrive.
TEST(HostMetrics, AFloodingGpuQueryFailsOnlyTheGpuFigure) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    install_fake_gpu(*s, "1", "2");
    s->as_user("touch ~/fake-gpu/flood");
    Commands c;
    // Connected first, so that only the sample is measured.
    auto conn = block_on(c.connections->get_or_connect("fixture", SshConfig{"127.0.0.1", s->user,
        SshAuth{SshAuth::Key{s->key_ed25519, std::nullopt}}, s->port}));
    ASSERT_TRUE(conn) << conn.error().message();
    const auto before = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto r = c.call("remote_host_metrics", host_args(*s));
    const auto peak = status_kib("VmHWM");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["has_nvidia"], false);
    EXPECT_EQ((*r)["gpus"], json::array());
    EXPECT_EQ((*r)["mem_total"].get<std::uint64_t>(), local_mem_total());
    EXPECT_EQ((*r)["load_avg"].size(), 3u);
    RecordProperty("rss_peak_growth_kib", std::to_string(peak > before ? peak - before : 0));
    // Loose: the whole output held (and parsed into GPUs) would be hundreds of MiB.
    EXPECT_LT(peak > before ? peak - before : 0, 24u * 1024) << "KiB: " << before << " before, peak " << peak;
    reset_remote(*s);
}

TEST(HostMetrics, ConnectionFailuresReject) {
    QUORL_NEED_SSHD(s);
    ConnectionOptions quick;
    quick.timings.connect = std::chrono::milliseconds(1500);
    Commands c(quick);
    SilentListener silent;
    auto black_hole = c.call("remote_host_metrics", host_args(*s, silent.port()));
    ASSERT_FALSE(black_hole);
    EXPECT_EQ(black_hole.error().message(),
              "Failed to connect to 127.0.0.1:" + std::to_string(silent.port()) + ": timed out during the SSH handshake");
    auto args = host_args(*s);
    args["keyPath"] = s->key_refused.string();
    auto refused = c.call("remote_host_metrics", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Public key rejected");
}

TEST(HostTest, PassAndFailByWhatTheShellPrints) {
    QUORL_NEED_ROOT_SSHD(s);
    Commands c;
    struct Case {
        const char* what;
        std::string bashrc;
        bool passes;
    } cases[] = {
        {"plain ok with its line break", "# plain\n", true},
        {"ok surrounded by spaces", "echo() { builtin printf '  ok  '; }\n", true},
        {"a banner before ok", "echo 'Welcome to the test host'\n", false},
        {"a banner on stderr", "echo 'Last login: never' >&2\n", false},
        {"ok but exit status 1", "echo() { builtin echo \"$@\"; return 1; }\n", false},
    };
    for (const auto& k : cases) {
        reset_remote(*s, k.bashrc);
        int before = s->count_log("Received disconnect from");
        auto r = c.call("host_test", test_args(*s));
        if (k.passes) {
            ASSERT_TRUE(r) << k.what << ": " << r.error().message();
            EXPECT_EQ(*r, "Connection successful") << k.what;
        } else {
            ASSERT_FALSE(r) << k.what;
            EXPECT_EQ(r.error().message(), "Connection test failed") << k.what;
        }
        // Closed with the disconnect message either way, never cached.
        EXPECT_EQ(s->wait_log({"Received disconnect from"}, before + 1), before + 1) << k.what;
    }
    reset_remote(*s);
}

TEST(HostTest, UnknownAuthMethodMakesNoConnectionAndBadKeysReject) {
    QUORL_NEED_SSHD(s);
    Commands c;
    CountingListener listener;
    auto args = test_args(*s);
    args["port"] = listener.port;
    for (const char* method : {"Key", "", "publickey"}) {
        args["authMethod"] = method;
        auto r = c.call("host_test", args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Invalid auth method");
    }
    EXPECT_EQ(listener.accepted(), 0);

    auto missing = test_args(*s);
    missing.erase("username");
    auto r = c.call("host_test", missing);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("username"), std::string::npos);

    // A host that never answers ends at the connect limit with the connect message.
    ConnectionOptions quick;
    quick.timings.connect = std::chrono::milliseconds(1500);
    Commands bounded(quick);
    SilentListener silent;
    auto hole = test_args(*s);
    hole["port"] = silent.port();
    auto timed_out = bounded.call("host_test", hole);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(),
              "Failed to connect to 127.0.0.1:" + std::to_string(silent.port()) + ": timed out during the SSH handshake");

    auto refused = test_args(*s);
    refused["keyPath"] = s->key_refused.string();
    auto rejected = c.call("host_test", refused);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "Public key rejected");
}

// Why a connection failed reads differently for each cause, after the
// "Failed to connect to {host}:{port}" every caller starts with.
TEST(HostTest, ConnectFailuresNameTheirCause) {
    QUORL_NEED_SSHD(s);
    ConnectionOptions quick;
    quick.timings.connect = std::chrono::milliseconds(1500);
    Commands c(quick);
    SilentListener silent;
    CountingListener closed;  // its port, once closed, refuses
    const auto dead = closed.port;
    ::close(closed.fd);
    closed.fd = -1;
    struct Case {
        json change;
        std::string want;
    } cases[] = {
        {{{"hostname", "no-such-host.invalid"}}, "Failed to connect to no-such-host.invalid:" + std::to_string(s->port) + ": name not found"},
        {{{"port", dead}}, "Failed to connect to 127.0.0.1:" + std::to_string(dead) + ": connection refused"},
        {{{"port", silent.port()}},
         "Failed to connect to 127.0.0.1:" + std::to_string(silent.port()) + ": timed out during the SSH handshake"},
    };
    for (const auto& k : cases) {
        auto args = test_args(*s);
        for (auto& [key, v] : k.change.items()) args[key] = v;
        auto r = c.call("host_test", args);
        ASSERT_FALSE(r) << k.want;
        EXPECT_EQ(r.error().message(), k.want);
    }
}

// A host whose key is not the recorded one is refused with the refusal
// itself, wherever the connection is made: the connection test, the host's
// cached connection (remote tabs, metrics) and the file view's SFTP session.
TEST(HostTest, AChangedHostKeyShowsTheRefusalEverywhere) {
    QUORL_NEED_SSHD(s);
    auto known = s->root / "changed_known_hosts";
    std::string other = slurp(s->key_refused.string() + ".pub");
    other = other.substr(0, other.rfind(' '));
    std::ofstream(known) << "[127.0.0.1]:" << s->port << " " << other << "\n";
    ConnectionOptions options;
    options.timings.known_hosts = known;
    Commands c(options);
    // The file commands over the same connection cache.
    register_file_commands(c.dispatcher, files::filled_file_services(files::sftp_cache_over(c.connections)));
    auto fingerprint = sh_output("ssh-keygen -l -E sha256 -f " + (s->root / "host_ed25519.pub").string() + " | cut -d' ' -f2");
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
    const std::string refusal = changed_host_key_message("127.0.0.1", s->port, 1, fingerprint);

    auto tested = c.call("host_test", test_args(*s));
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().message(), refusal);
    auto metrics = c.call("remote_host_metrics", host_args(*s));
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error().message(), refusal);
    auto listing = host_args(*s);
    listing["path"] = "/";
    auto files = c.call("fs_list_dir", listing);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "SFTP connection failed: " + refusal);
    EXPECT_EQ(slurp(known), "[127.0.0.1]:" + std::to_string(s->port) + " " + other + "\n");  // nothing learned
}
