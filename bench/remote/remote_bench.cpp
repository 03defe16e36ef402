// Remote tabs beside OpenSSH on the same fixture sshd, same run:
// - keystroke echo: one byte through remote_session_write until its echo
//   reaches the view, vs `ssh -tt host cat` (both echo through a remote PTY);
// - output: `cat` of a large file to an attached view vs `ssh host cat file`;
// - remote_session_create with the daemon running and with a first install.
// Needs root (the fixture adds a temporary user). Prints figures only.
#include "sshd_fixture.hpp"

#include "remote_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quorl::app;
using namespace quorl::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Times remote tabs driven through the app's commands beside the plain ssh client on the same
// sshd, and prints both. Session output arrives in a Sink, whose mutex and condition variable let
// main sleep until a marker shows up among the latest bytes; the page keeps the newest sink so
// that main can fetch it after attaching. The ssh side is a child process on pipes for keystrokes
// and a shell command for bulk output. main measures session creation, then echo, then throughput,
// and clears leftover output before each measured wait so that old bytes cannot end it.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts a copy and takes the element at p times the count, capped at the last: for ten samples,
// 0.5 gives index 5, the sixth smallest, and 1.0 would give 10, cut to 9. The list must not be
// empty, or size() - 1 wraps round.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A view that counts bytes and watches the tail for a marker.
class Sink : public ChannelSink {
public:
    // JSON messages are dropped but reported as delivered.
    bool send_json(const nlohmann::ordered_json&) override { return true; }
    bool send_bytes(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mu_);
        total_ += data.size();
        tail_.append(data.begin(), data.end());
        // Only the last 4096 bytes are searched, which bounds memory during the bulk run. A marker
        // has to be still within them when the waiter looks; total_ counts the trimmed bytes too.
        if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
        cv_.notify_all();
        return true;
    }
    std::size_t total() {
        std::lock_guard lock(mu_);
        return total_;
    }
    // Waits until the tail holds text, then forgets the tail.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 120s) {
        std::unique_lock lock(mu_);
        // The condition is tested before sleeping, so text that has already arrived returns at
        // once. False means the limit ran out.
        bool ok = cv_.wait_for(lock, limit, [&] { return tail_.find(text) != std::string::npos; });
        // Cleared after a timeout as well, so a call with a zero limit works as a plain reset.
        tail_.clear();
        return ok;
    }

private:
    // Guards tail_ and total_, which the sending side changes while main reads them.
    std::mutex mu_;
    std::condition_variable cv_;
    std::string tail_;
    std::size_t total_ = 0;
};

class BenchPage : public Page {
public:
    std::string label() const override { return "main"; }
    // Each request makes a new sink and replaces last, so the sink of a given attach must be
    // fetched before another channel is asked for.
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const nlohmann::json&) override {
        last = std::make_shared<Sink>();
        return std::shared_ptr<ChannelSink>(last);
    }
    // Shared with whoever received the channel, so main can go on reading the counts through its
    // own pointer.
    std::shared_ptr<Sink> last;
};

using App = RemoteApp<BenchPage>;

json host(const Sshd& s) {
    return {{"hostId", "bench"}, {"hostname", "127.0.0.1"}, {"port", s.port}, {"username", s.user},
            {"authMethod", "key"}, {"keyPath", s.key_ed25519.string()}, {"onProgress", "p"}};
}

// `ssh -tt host cat` with pipes; each byte written comes back as the PTY's echo.
struct SshCat {
    explicit SshCat(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // execvp wants a null-terminated array of pointers; they point into argv's strings,
            // which live on in the child until the exec replaces it.
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            ::execvp(a[0], a.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the write end of the child's input and the read end of its output.
        to = in[1];
        from = out[0];
    }
    // Closes the pipes, then ends ssh and waits for it, so no zombie process is left behind.
    ~SshCat() {
        ::close(to);
        ::close(from);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // Writes one byte and waits until it comes back.
    bool round_trip(char c) {
        if (::write(to, &c, 1) != 1) return false;
        char buf[256];
        for (;;) {
            // The ten seconds apply to each wait, not to the whole round trip. A timeout and a
            // poll error both count as a lost echo.
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            auto n = ::read(from, buf, sizeof buf);
            // Zero means ssh closed its output, so the byte can no longer come.
            if (n <= 0) return false;
            // A read may bring other output along, such as a login message, so the whole block is
            // searched and the loop goes on until the byte turns up.
            if (std::string_view(buf, static_cast<std::size_t>(n)).find(c) != std::string_view::npos) return true;
        }
    }
    pid_t pid = -1;
    int to = -1, from = -1;
};

}  // namespace

int main(int argc, char** argv) {
    int keystrokes = argc > 1 ? std::atoi(argv[1]) : 300;
    int output_mb = argc > 2 ? std::atoi(argv[2]) : 100;
    auto* s = Sshd::for_bench(argc, argv, "bench_remote");
    if (!s) return 1;
    // Ends with the destination, so a remote command can simply be appended. The list serves for
    // exec, and joined into one line for the shell.
    std::vector<std::string> ssh = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                    "StrictHostKeyChecking=accept-new", "-o",
                                    "UserKnownHostsFile=" + (s->app_home / ".ssh/known_hosts").string(), "-i",
                                    s->key_ed25519.string(), "-p", std::to_string(s->port), s->user + "@127.0.0.1"};
    std::string ssh_line;
    // Joined without quoting, so no argument may contain a space; the trailing one separates the
    // command added later.
    for (auto& a : ssh) ssh_line += a + " ";

    s->kill_user_processes();
    // Removes what an earlier run installed, so that the first create really has to install.
    s->as_user("rm -rf ~/.quorl");
    App app;

    // remote_session_create: first install, then with the daemon running.
    auto t0 = Clock::now();
    auto first = app.ok("remote_session_create", host(*s));
    double create_install = ms(Clock::now() - t0);
    app.ok("remote_session_kill", {{"sessionId", first["id"]}});
    std::vector<double> creates;
    for (int i = 0; i < 10; ++i) {
        auto t = Clock::now();
        auto info = app.ok("remote_session_create", host(*s));
        // Taken before the kill, so only the creation is counted.
        creates.push_back(ms(Clock::now() - t));
        app.ok("remote_session_kill", {{"sessionId", info["id"]}});
    }

    // Keystroke echo.
    auto info = app.ok("remote_session_create", host(*s));
    std::string id = info["id"];
    app.ok("remote_session_attach", {{"sessionId", id}, {"onOutput", "o"}});
    // Read after the attach, which is what asks for the output channel.
    auto view = app.page->last;
    // cat takes the shell's place, so a typed letter comes back through the terminal's echo
    // without the shell's line editing.
    app.type(id, "exec cat\n");
    view->wait_for("exec cat");
    // Gives cat time to start after its command line was echoed; the next line then discards what
    // arrived meanwhile.
    std::this_thread::sleep_for(300ms);
    view->wait_for("", 0ms);
    std::vector<double> ours;
    for (int i = 0; i < keystrokes; ++i) {
        // Runs through a to z and starts again: i = 26 is 'a' once more. Neighbouring keys
        // therefore differ.
        std::string c(1, static_cast<char>('a' + i % 26));
        auto t = Clock::now();
        app.type(id, c);
        if (!view->wait_for(c, 10s)) {
            std::fprintf(stderr, "echo lost\n");
            return 1;
        }
        ours.push_back(ms(Clock::now() - t));
    }
    app.ok("remote_session_kill", {{"sessionId", id}});

    std::vector<double> theirs;
    {
        auto args = ssh;
        // Placed right after the program name, because options must come before the destination;
        // the command goes last.
        args.insert(args.begin() + 1, "-tt");
        args.push_back("cat");
        SshCat cat(args);
        cat.round_trip('x');  // connected and cat running
        for (int i = 0; i < keystrokes; ++i) {
            char c = static_cast<char>('a' + i % 26);
            auto t = Clock::now();
            if (!cat.round_trip(c)) {
                std::fprintf(stderr, "ssh echo lost\n");
                return 1;
            }
            theirs.push_back(ms(Clock::now() - t));
        }
    }

    // Output throughput.
    const std::size_t raw = static_cast<std::size_t>(output_mb) * 1000 * 1000 * 3 / 4;
    s->as_user("head -c " + std::to_string(raw) + " /dev/urandom | base64 > ~/bench-out.txt");
    info = app.ok("remote_session_create", host(*s));
    id = info["id"];
    app.ok("remote_session_attach", {{"sessionId", id}, {"onOutput", "o"}});
    view = app.page->last;
    // With echo off, the command typed next is not sent back as output.
    app.type(id, "stty -echo\n");
    std::this_thread::sleep_for(300ms);
    view->wait_for("", 0ms);
    // The sink has already counted the prompt and set-up output, so the throughput uses the
    // difference from here.
    auto before = view->total();
    t0 = Clock::now();
    // '#' is never in base64, so the data cannot end the wait early.
    app.type(id, "cat ~/bench-out.txt; printf '%s%s\\n' '#DO' 'NE#'\n");
    // The typed command holds the marker only in two halves, which printf joins, so even an echo
    // of the command could not match.
    view->wait_for("#DONE#", 600s);
    double ours_s = ms(Clock::now() - t0) / 1000;
    // Counts what reached the view, including the marker and any carriage returns the terminal
    // added.
    double got_mb = static_cast<double>(view->total() - before) / 1e6;
    app.ok("remote_session_kill", {{"sessionId", id}});
    t0 = Clock::now();
    // This time includes connecting and logging in, while the tab's session was already open.
    sh(ssh_line + "cat bench-out.txt > /dev/null");
    double theirs_s = ms(Clock::now() - t0) / 1000;
    // The same through a remote PTY, as a session's output always goes.
    std::string ssh_tt = ssh_line;
    // Position 3 is just after "ssh", so the line begins "ssh -tt -F".
    ssh_tt.insert(3, " -tt");
    t0 = Clock::now();
    // Standard input is no terminal here; the doubled -t makes ssh request one all the same.
    sh(ssh_tt + "cat bench-out.txt > /dev/null < /dev/null");
    double pty_s = ms(Clock::now() - t0) / 1000;
    s->as_user("rm -f ~/bench-out.txt");

    std::printf("remote_session_create, first install:     %8.1f ms\n", create_install);
    std::printf("remote_session_create, daemon running:    %8.1f ms (median of %zu)\n", percentile(creates, 0.5),
                creates.size());
    std::printf("keystroke echo, remote tab:   p50 %6.3f ms  p99 %6.3f ms (%d keys)\n", percentile(ours, 0.5),
                percentile(ours, 0.99), keystrokes);
    std::printf("keystroke echo, ssh -tt cat:  p50 %6.3f ms  p99 %6.3f ms\n", percentile(theirs, 0.5),
                percentile(theirs, 0.99));
    // Negative when the tab's median is below ssh's.
    std::printf("added p50: %.3f ms\n", percentile(ours, 0.5) - percentile(theirs, 0.5));
    // All three rates divide the same got_mb, so they differ only by time.
    std::printf("output, remote tab:   %.1f MB in %.2f s = %.1f MB/s\n", got_mb, ours_s, got_mb / ours_s);
    std::printf("output, ssh host cat: %.1f MB in %.2f s = %.1f MB/s\n", got_mb, theirs_s, got_mb / theirs_s);
    std::printf("output, ssh -tt host cat (remote PTY): %.1f MB in %.2f s = %.1f MB/s\n", got_mb, pty_s,
                got_mb / pty_s);
    // ssh's time over the tab's, so above 1 the tab is faster: 3 s against 2 s prints 1.50x.
    std::printf("ratio to ssh host cat: %.2fx; to ssh -tt: %.2fx\n", theirs_s / ours_s, pty_s / ours_s);
    Sshd::teardown();
    return 0;
}
