// File figures on the fixture's sshd: a download and an upload of N MiB
// (default 1024) through fs_download_file / fs_upload_file beside OpenSSH's
// sftp get/put of the same file, with the growth of this process's peak RSS;
// and fs_list_dir of a 10,000-entry directory, locally and over SFTP.
// Needs root (the fixture adds a temporary user). Prints figures only.
#include "core/dispatcher.hpp"
#include "files/file_commands.hpp"
#include "files/file_system.hpp"
#include "remote/connection_cache.hpp"
#include "core/runtime.hpp"
#include "sshd_fixture.hpp"
#include "timing.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

using namespace quorl::app;
using namespace quorl::test;
using Clock = std::chrono::steady_clock;

namespace {

// Measures file transfers and directory listings made through the app's command dispatcher beside
// the sftp client, both against one local sshd. main starts the fixture, opens the app's
// connection and makes a first sftp contact before any clock runs. The order then matters: the
// app's upload sends the file its download produced, and peak memory is read just before and just
// after those two transfers. A byte comparison shows whether the copies match before the figures
// are printed, and the working directories are deleted at the end.
double seconds(const std::function<void()>& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using quorl::bench::median_ms;

// The kernel's high-water mark of resident memory for this process, or 0 if the line is absent. It
// does not fall when memory is freed, so the difference of two readings is growth of the peak, not
// memory in use.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // stol skips the leading blanks and stops at the unit: "VmHWM:   5120 kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    auto* s = Sshd::for_bench(argc, argv, "bench_files");
    if (!s) return 1;
    Runtime runtime(2);
    Dispatcher d(runtime.executor());
    register_file_commands(d, files::filled_file_services(files::sftp_cache_over(std::make_shared<ConnectionCache>())));
    auto page = std::make_shared<quorl::app::testing::FakePage>();
    nlohmann::json host = {{"hostId", "bench"},      {"hostname", "127.0.0.1"}, {"port", s->port},
                           {"username", s->user},    {"authMethod", "key"},     {"keyPath", s->key_ed25519.string()}};
    // Runs one command to its end. args is a copy, so adding the connection fields leaves the
    // caller's object alone. A failure is printed to stderr and returned, and the run goes on.
    auto call = [&](const std::string& cmd, nlohmann::json args, bool remote) {
        if (remote)
            for (auto& [k, v] : host.items()) args[k] = v;
        auto r = quorl::app::testing::run(runtime.executor(), d.invoke(cmd, std::move(args), page));
        if (!r) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.error().message().c_str());
        return r;
    };

    const std::string remote_dir = (s->scratch / "bench-files").string();
    const std::string local_dir = (s->root / "bench-local").string();
    // The directory is made by this process but written over SFTP as the fixture's user, who
    // therefore has to own it.
    sh("mkdir -p " + remote_dir + " " + local_dir + " && chown " + s->user + " " + remote_dir);
    const std::string src = remote_dir + "/big.bin";
    // Random bytes do not compress, so compression on the connection could not flatter either
    // side.
    sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + src + " && chown " + s->user + " " + src);
    call("fs_home_dir", nlohmann::json::object(), true);  // opens the cached session

    // An empty configuration keeps the machine's ssh settings out, BatchMode prevents prompts, and
    // "-b -" reads the commands from standard input.
    std::string sftp = "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                       (s->app_home / ".ssh/known_hosts").string() + " -i " + s->key_ed25519.string() + " -P " +
                       std::to_string(s->port) + " -b - " + s->user + "@127.0.0.1";
    // Each batch starts a new sftp process, so its time includes connecting and logging in, while
    // the app's transfers use the session opened above. cmd sits inside single quotes and must not
    // contain one.
    auto batch = [&](const std::string& cmd) { sh("echo '" + cmd + "' | " + sftp + " > /dev/null"); };
    // A first contact outside the timings; accept-new stores a host key that is not yet known.
    batch("pwd");

    // Read after the set-up, so memory taken by connecting is not counted as transfer growth.
    long rss0 = peak_rss_kib();
    double ours_down = seconds([&] {
        call("fs_download_file", {{"remotePath", src}, {"localPath", local_dir + "/down.bin"}, {"onProgress", "sink:1"}}, true);
    });
    double ours_up = seconds([&] {
        call("fs_upload_file", {{"localPath", local_dir + "/down.bin"}, {"remotePath", remote_dir + "/up.bin"}, {"onProgress", "sink:2"}}, true);
    });
    long rss1 = peak_rss_kib();
    double theirs_down = seconds([&] { batch("get " + src + " " + local_dir + "/their.bin"); });
    double theirs_up = seconds([&] { batch("put " + local_dir + "/their.bin " + remote_dir + "/their-up.bin"); });
    // cmp succeeds only on equal files and && needs both to succeed, so one bad direction is
    // enough to print DIFFER.
    bool same = sh("cmp -s " + src + " " + local_dir + "/down.bin && cmp -s " + src + " " + remote_dir + "/up.bin") == 0;

    std::printf("transfer of %ld MiB (files %s)\n", mib, same ? "identical" : "DIFFER");
    // The ratio is sftp's time over ours, so above 1 the app is faster: 6 s against 4 s prints
    // 1.50x.
    std::printf("  download: ours %.2f s (%.0f MiB/s), sftp %.2f s (%.0f MiB/s), ratio %.2fx\n", ours_down,
                mib / ours_down, theirs_down, mib / theirs_down, theirs_down / ours_down);
    std::printf("  upload:   ours %.2f s (%.0f MiB/s), sftp %.2f s (%.0f MiB/s), ratio %.2fx\n", ours_up, mib / ours_up,
                theirs_up, mib / theirs_up, theirs_up / ours_up);
    std::printf("  peak RSS growth over both transfers: %.1f MiB\n", (rss1 - rss0) / 1024.0);

    const std::string many_local = local_dir + "/many", many_remote = remote_dir + "/many";
    // Creates empty files entry-1 to entry-10000. The "/." copies the directory's contents rather
    // than the directory itself, so both listings see the same names.
    sh("mkdir -p " + many_local + " " + many_remote + " && cd " + many_local +
       " && seq 1 10000 | sed 's/^/entry-/' | xargs touch && cp -a " + many_local + "/. " + many_remote + "/ && chown -R " +
       s->user + " " + many_remote);
    double list_local = median_ms(5, [&] { call("fs_list_dir", {{"path", many_local}}, false); });
    double list_remote = median_ms(5, [&] { call("fs_list_dir", {{"path", many_remote}}, true); });
    std::printf("listing 10,000 entries: local %.1f ms, SFTP %.1f ms (median of 5)\n", list_local, list_remote);
    sh("rm -rf " + remote_dir + " " + local_dir);
    return 0;
}
