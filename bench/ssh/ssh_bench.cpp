// SSH figures side by side with OpenSSH on the same fixture sshd:
// connect+auth, exec round trip on an open connection (vs a ControlMaster),
// first remote daemon install+start, and ensure_daemon when healthy.
// Needs root (the fixture adds a temporary user). Prints figures only.
#include "remote/daemon_deploy.hpp"
#include "sshd_fixture.hpp"
#include "timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace quorl::app;
using namespace quorl::test;

namespace {

using quorl::bench::median_ms;

SshConfig config(const Sshd& s) {
    return SshConfig{"127.0.0.1", s.user, SshAuth{SshAuth::Key{s.key_ed25519, std::nullopt}}, s.port};
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20;
    auto* s = Sshd::for_bench(argc, argv, "bench_ssh");
    if (!s) return 1;
    std::string ssh = s->openssh_command();
    sh(ssh + " true");  // learn the host key first, like our first connect does

    // c is released inside the step, so letting go of the connection is timed along with opening
    // it. A failed connect is only reported, and its time still counts as a run.
    double ours_connect = median_ms(n, [&] {
        auto c = block_on(SshConnection::connect(config(*s)));
        if (!c) std::fprintf(stderr, "connect: %s\n", c.error().message().c_str());
    });
    double ours_connect_true = median_ms(n, [&] {
        auto c = block_on(SshConnection::connect(config(*s)));
        if (c) block_on((*c)->exec("true"));
    });
    // Each run starts a new ssh process that has to connect and authenticate before it runs true,
    // so it is set against connect plus exec, not the bare connect.
    double openssh_true = median_ms(n, [&] { sh(ssh + " true"); });

    auto conn = *block_on(SshConnection::connect(config(*s)));
    // Five times the runs: with n at 20 the median is t[50] of 100 sorted times.
    double ours_exec = median_ms(n * 5, [&] { block_on(conn->exec("true")); });
    std::string ctl = (s->root / "ctl.sock").string();
    // With -f, ssh goes to the background only after authenticating, so sh returns once the master
    // is ready and its connect time stays out of the runs below.
    sh(ssh + " -M -S " + ctl + " -N -f -o ControlPersist=no");
    double openssh_exec = median_ms(n * 5, [&] { sh(ssh + " -S " + ctl + " true"); });
    sh(ssh + " -S " + ctl + " -O exit >/dev/null 2>&1");

    DaemonDeployer m;
    s->kill_user_processes();
    // Reopened after the kill and outside the timed step, so the install figure holds no connect
    // time.
    conn = *block_on(SshConnection::connect(config(*s)));
    s->as_user("rm -rf ~/.quorl");
    // One run only, since a second would find the daemon the first one started; median_ms then
    // returns t[0].
    double install_start = median_ms(1, [&] {
        auto r = block_on(m.ensure_daemon(conn));
        if (!r) std::fprintf(stderr, "ensure_daemon: %s\n", r.error().message().c_str());
    });
    double healthy = median_ms(n, [&] { block_on(m.ensure_daemon(conn)); });
    conn.reset();
    s->kill_user_processes();

    std::string version = sh_output("ssh -V 2>&1 | cut -d, -f1");
    while (!version.empty() && version.back() == '\n') version.pop_back();
    std::printf("median of %d runs, loopback sshd (%s)\n", n, version.c_str());
    std::printf("connect+auth                 %8.1f ms\n", ours_connect);
    // Ratios are ours over OpenSSH: 30 ms against 60 ms prints 0.50.
    std::printf("connect+auth+exec true       %8.1f ms   ssh host true        %8.1f ms   ratio %.2f\n",
                ours_connect_true, openssh_true, ours_connect_true / openssh_true);
    std::printf("exec true, open connection   %8.2f ms   ssh -S ctl true      %8.2f ms   ratio %.2f\n", ours_exec,
                openssh_exec, ours_exec / openssh_exec);
    std::printf("first install + start        %8.1f ms\n", install_start);
    std::printf("ensure_daemon when healthy   %8.1f ms\n", healthy);
    Sshd::teardown();
    return 0;
}
