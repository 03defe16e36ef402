// One host metrics sample on a warm cached connection (the command's path:
// get_or_connect with its probe, then the two batches), without and with a
// fake nvidia-smi and a session daemon, beside one OpenSSH exec reading the
// same /proc files. Also counts the processes each spawns on the host (forks
// and execs under the fixture's sshd, traced with strace when present).
// Needs root (the fixture adds a temporary user). Prints figures only.
#include "hosts/host_metrics.hpp"
#include "remote/connection_cache.hpp"
#include "remote/daemon_deploy.hpp"
#include "sshd_fixture.hpp"
#include "timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

using namespace quorl::app;
using namespace quorl::test;

namespace {

struct Figures {
    double p50, p90;
};

Figures time_ms(int n, const std::function<void()>& f) {
    const auto t = quorl::bench::sorted_run_ms(n, f);
    return {t[t.size() / 2], t[t.size() * 9 / 10]};
}

SshConfig config(const Sshd& s) {
    return SshConfig{"127.0.0.1", s.user, SshAuth{SshAuth::Key{s.key_ed25519, std::nullopt}}, s.port};
}

// Processes created (fork/clone without CLONE_THREAD) and programs started
// (execve) under the fixture's sshd while f runs; -1 when strace is missing.
std::pair<int, int> spawned(const Sshd& s, const std::function<void()>& f) {
    if (sh("command -v strace > /dev/null") != 0) return {-1, -1};
    // The listening sshd and every process under it (the warm connection's
    // sshd children were forked before tracing starts).
    auto pids = sh_output("m=$(pgrep -o -f 'sshd -D -f " + s.root.string() +
                          "'); all=$m; next=$m; while [ -n \"$next\" ]; do "
                          "next=$(for p in $next; do pgrep -P $p; done); all=\"$all $next\"; done; "
                          "for p in $all; do printf ' -p %s' $p; done");
    while (!pids.empty() && pids.back() == '\n') pids.pop_back();
    auto out = s.root / "strace.out";
    sh("rm -f " + out.string() + "; strace -f -qq -e trace=clone,clone3,fork,vfork,execve -o " + out.string() + pids +
       " & echo $! > " + (s.root / "strace.pid").string() + "; sleep 0.5");
    f();
    ::usleep(300000);
    sh("kill -INT $(cat " + (s.root / "strace.pid").string() + "); sleep 0.3");
    std::ifstream in(out);
    int forks = 0, execs = 0;
    for (std::string line; std::getline(in, line);) {
        bool creates = line.find("clone") != std::string::npos || line.find("fork(") != std::string::npos;
        if (creates && line.find("CLONE_THREAD") == std::string::npos && line.find("= -1") == std::string::npos &&
            line.find("resumed>") == std::string::npos)
            ++forks;
        if (line.find("execve(") != std::string::npos && line.find("= 0") != std::string::npos) ++execs;
        if (line.find("execve(") != std::string::npos && line.find("<unfinished") != std::string::npos) ++execs;
    }
    return {forks, execs};
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20;
    auto* s = Sshd::for_bench(argc, argv, "bench_hosts");
    if (!s) return 1;
    s->kill_user_processes();
    s->as_user("rm -rf ~/.quorl ~/bin ~/fake-gpu && echo '# bench' > ~/.bashrc");
    std::string ssh = s->openssh_command();
    const std::string cat = ssh + " 'cat /proc/stat /proc/loadavg /proc/meminfo' > /dev/null";
    sh(ssh + " true");

    ConnectionCache m;
    DaemonDeployer deployer;
    auto sample = [&] {
        auto conn = block_on(m.get_or_connect("bench", config(*s)));
        if (!conn) {
            std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
            return;
        }
        block_on(collect_host_metrics(*conn, "127.0.0.1"));
    };
    sample();  // warm: the connection is cached from here on

    auto plain = time_ms(n, sample);
    auto plain_spawn = spawned(*s, sample);
    auto openssh = time_ms(n, [&] { sh(cat); });
    auto openssh_spawn = spawned(*s, [&] { sh(cat); });

    // With a fake nvidia-smi (two GPUs, two processes) and the daemon running:
    // the second batch and ps run too.
    auto conn = *block_on(m.get_or_connect("bench", config(*s)));
    block_on(deployer.ensure_daemon(conn));
    std::string dir = std::string(QUORL_SOURCE_DIR) + "/tests/ssh/fake-nvidia/";
    s->as_user("mkdir -p ~/bin ~/fake-gpu && cp " + dir + "nvidia-smi ~/bin/ && cp " + dir + "query-gpu.txt " + dir +
               "pmon.txt ~/fake-gpu/ && sed 's/@TRAIN@/1/;s/@OTHER@/2/' " + dir +
               "query-compute-apps.txt > ~/fake-gpu/query-compute-apps.txt && echo 'export PATH=\"$HOME/bin:$PATH\"' > "
               "~/.bashrc");
    sample();
    auto gpu = time_ms(n, sample);
    auto gpu_spawn = spawned(*s, sample);

    std::printf("remote_host_metrics, warm connection, no GPU      p50 %.1f ms  p90 %.1f ms  forks %d  execs %d\n",
                plain.p50, plain.p90, plain_spawn.first, plain_spawn.second);
    std::printf("remote_host_metrics, warm connection, fake 2 GPUs p50 %.1f ms  p90 %.1f ms  forks %d  execs %d\n",
                gpu.p50, gpu.p90, gpu_spawn.first, gpu_spawn.second);
    std::printf("ssh host 'cat /proc/stat /proc/loadavg /proc/meminfo' p50 %.1f ms  p90 %.1f ms  forks %d  execs %d\n",
                openssh.p50, openssh.p90, openssh_spawn.first, openssh_spawn.second);
    conn.reset();
    s->kill_user_processes();
    s->as_user("rm -rf ~/.quorl ~/bin ~/fake-gpu");
    Sshd::teardown();
    return 0;
}
