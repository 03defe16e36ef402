/*
 * Starts a private sshd with its own keys, config and log under a temporary directory, along with
 * the processes and sockets tests put around it. The first get() builds the one shared instance,
 * and later calls return it or null. start() settles the user and directories, makes the keys,
 * then tries ports until the server answers. Teardown comes from a gtest environment or a signal
 * handler and stops the server before it removes the user and the files. Agent, Relay and
 * SilentListener are independent of that instance, and each releases its own process, thread or
 * sockets in its destructor.
 */
#include "sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorl::test {

namespace {

std::unique_ptr<Sshd> g_sshd;
// Kept apart from g_sshd so that a failed start is remembered: later tests get null at once and do
// not repeat the whole setup.
bool g_tried = false;

std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The port is left at 0, so the kernel picks a free one and bound_port() has to be asked which.
// Returns -1 when bind or listen fails.
int listen_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns -1 when nothing accepts on the port. start() uses that as its readiness check and the
// relay uses it to reach its target.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns as soon as the fork is done. A program that cannot be executed shows up only later, as a
// child that exited with 127. argv[0] has to be a full path because execv does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with the test program, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // putenv keeps the pointer and makes no copy. That is fine here because the strings live
        // until execv hands the environment to the new program.
        for (const auto& e : env_extra) ::putenv(const_cast<char*>(e.c_str()));
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Asks with SIGTERM, waits up to 200 * 10 ms = 2 s, then kills. Both paths reap the child, so no
// zombie stays behind.
void stop_pid(pid_t pid) {
    // Also a safeguard: kill() with 0 would signal the test's own process group, and with -1 every
    // process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

class Env : public ::testing::Environment {
public:
    void TearDown() override { Sshd::teardown(); }
};
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace

// A command whose shell was ended by a signal also gives -1, since there is no exit status to
// return.
int sh(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

// The exit status is dropped, so a failing command can be noticed only by its output, which may be
// empty.
std::string sh_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A test program killed before its teardown leaves its user (qssh<pid>)
// behind; the next fixture removes those whose program is gone.
void remove_orphaned_users() {
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        auto name = line.substr(0, line.find(':'));
        // The name must have at least one character after the prefix. For qssh1234 the rest is
        // 1234, the process id to look up in /proc.
        if (!name.starts_with("qssh") || name.size() < 5) continue;
        auto digits = name.substr(4);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::exists("/proc/" + digits)) continue;
        // Never started: it only carries the name into kill_user_processes(), whose guard lets it
        // pass because of the qssh prefix even though as_root is false.
        Sshd orphan;
        orphan.user = name;
        orphan.kill_user_processes();
        auto fields = line;
        // Removes five fields (name, password, uid, gid, comment), so what is left starts with the
        // home directory and runs on to the shell.
        for (int i = 0; i < 5; ++i) fields = fields.substr(fields.find(':') + 1);
        fs::path home = fields.substr(0, fields.find(':'));
        sh("userdel " + name + " >/dev/null 2>&1");
        // The home is <root>/home, so its parent is the whole directory of the dead run. The
        // prefix check keeps any other account's parent directory from being deleted.
        if (home.parent_path().string().starts_with("/tmp/quorl-sshd.")) fs::remove_all(home.parent_path());
    }
}

// Cleans up, then restores the default action and raises the signal again, so whoever started the
// program still sees it end by that signal.
void on_fatal_signal(int sig) {
    Sshd::teardown();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

Sshd* Sshd::get() {
    if (!g_tried) {
        g_tried = true;
        if (::geteuid() == 0) remove_orphaned_users();
        ::signal(SIGTERM, on_fatal_signal);
        ::signal(SIGINT, on_fatal_signal);
        auto s = std::make_unique<Sshd>();
        if (s->start()) g_sshd = std::move(s);
        else ADD_FAILURE() << "the sshd fixture did not start";
    }
    return g_sshd.get();
}

Sshd* Sshd::for_bench(int& argc, char** argv, const char* program) {
    ::testing::InitGoogleTest(&argc, argv);
    Sshd* s = get();
    if (!s) std::fprintf(stderr, "%s needs root (temporary user for sshd)\n", program);
    return s;
}

// Can be called twice: after the reset there is nothing left to stop. g_tried stays true, so get()
// returns null from then on and does not start a second server.
void Sshd::teardown() {
    if (g_sshd) g_sshd->stop();
    g_sshd.reset();
}

bool Sshd::start() {
    char tmpl[] = "/tmp/quorl-sshd.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    // mkdtemp makes the directory with mode 0700. It is opened to 0755 right after, because the
    // temporary user has to reach its home below it.
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    as_root = ::geteuid() == 0;
    if (as_root) {
        // The process id in the name is what lets a later run tell whether the program that made
        // this account is still alive.
        user = "qssh" + std::to_string(::getpid());
        home = root / "home";
        scratch = home;
    } else {
        struct passwd* me = ::getpwuid(::geteuid());
        if (!me) return false;
        user = me->pw_name;
        home = me->pw_dir;
        scratch = root / "scratch";
        fs::create_directories(scratch);
    }
    app_home = root / "app-home";
    log = root / "sshd.log";
    fs::create_directories(app_home / ".ssh");
    // Read by nothing: a user config must not change where or as whom we connect.
    std::ofstream(app_home / ".ssh" / "config") << "Host *\n  HostName 127.0.0.2\n  Port 1\n  User nobody\n";
    ::setenv("HOME", app_home.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");

    if (as_root) {
        if (sh("useradd -M -d " + home.string() + " -s /bin/bash " + user + " >/dev/null 2>&1") != 0) return false;
        // Set only once useradd has succeeded, so stop() never deletes an account that this run
        // did not create.
        made_user_ = true;
        // useradd -M makes no home directory. It is created here as root and handed to the user by
        // the chown further down.
        fs::create_directories(home);
        if (sh("echo '" + user + ":" + password + "' | chpasswd") != 0) return false;
    }

    // Input comes from /dev/null so ssh-keygen cannot wait at a prompt. The key comment is the
    // file name, which has no spaces, and tests that cut a .pub line at its last space depend on
    // that.
    auto keygen = [&](const fs::path& path, const std::string& type, const std::string& pass) {
        std::string bits = type == "rsa" ? " -b 2048" : "";
        return sh("ssh-keygen -q -t " + type + bits + " -N '" + pass + "' -C " + path.filename().string() + " -f " +
                  path.string() + " </dev/null >/dev/null 2>&1") == 0;
    };
    key_ed25519 = root / "id_ed25519";
    key_rsa = root / "id_rsa";
    key_encrypted = root / "id_encrypted";
    key_refused = root / "id_refused";
    key_refused2 = root / "id_refused2";
    key_never = root / "id_never";
    if (!keygen(root / "host_ed25519", "ed25519", "") || !keygen(key_ed25519, "ed25519", "") ||
        !keygen(key_rsa, "rsa", "") || !keygen(key_encrypted, "ed25519", passphrase) ||
        !keygen(key_refused, "ed25519", "") || !keygen(key_refused2, "ed25519", "") || !keygen(key_never, "ed25519", ""))
        return false;
    fs::path authorized = root / "authorized_keys";
    // Only these three keys are authorized. The two refused keys and key_never are valid keys that
    // the server does not know.
    sh("cat " + key_ed25519.string() + ".pub " + key_rsa.string() + ".pub " + key_encrypted.string() + ".pub > " +
       authorized.string());
    if (as_root) {
        // A plain profile; tests that want a login banner write their own.
        std::ofstream(home / ".bashrc") << "# test user\n";
        // The colon after the user name with no group makes chown use the user's login group as
        // well.
        sh("chown -R " + user + ": " + home.string() + " " + authorized.string() + " && chmod 700 " + home.string());
        ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    }

    fs::path config = root / "sshd_config";
    // The port is free when probed but is released before sshd binds it, so another process can
    // take it in between. Each attempt picks a new port and rewrites the config.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int probe = listen_loopback();
        port = bound_port(probe);
        ::close(probe);
        // The stream is a temporary that closes at the end of the statement, so the config is
        // complete on disk before sshd starts. The raised limits leave room for agents with
        // several keys and for many sessions on one connection.
        std::ofstream(config) << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (root / "host_ed25519").string()
                              << "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                                 "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                 "AuthorizedKeysFile " << authorized.string() << "\nStrictModes no\nLogLevel VERBOSE\n"
                                 "AllowUsers "
                              << user << "\nMaxAuthTries 30\nMaxStartups 200\nMaxSessions 64\n"
                                 "Subsystem sftp internal-sftp\n";
        // -D keeps sshd in the foreground, so the pid from spawn() is the server itself and can be
        // watched and stopped.
        sshd_pid_ = spawn({"/usr/sbin/sshd", "-D", "-f", config.string(), "-E", log.string()});
        // Ready once it answers on the port; an exit means the port was taken.
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            // This call also reaps the child. Setting the pid to -1 then turns the stop_pid()
            // after the loop into a no-op, so a reused pid is never signalled.
            if (::waitpid(sshd_pid_, &status, WNOHANG) == sshd_pid_) {
                sshd_pid_ = -1;
                break;
            }
            int fd = connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            ::usleep(10000);
        }
        stop_pid(sshd_pid_);
        sshd_pid_ = -1;
    }
    return false;
}

void Sshd::kill_user_processes() const {
    if (!as_root && !user.starts_with("qssh")) return;  // never the developer's own processes
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return;
    uid_t uid = pw->pw_uid;
    // Scans again each round to catch processes started since the last one. The first 20 rounds,
    // about 0.4 s, send SIGTERM and the rest SIGKILL, and after 50 rounds it gives up.
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> left;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            struct stat st{};
            // The owner of /proc/<pid> shows whose process it is. A stat that fails means the
            // process has ended since the listing, so it is skipped.
            if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) left.push_back(std::stoi(name));
        }
        if (left.empty()) return;
        for (pid_t p : left) ::kill(p, round < 20 ? SIGTERM : SIGKILL);
        ::usleep(20000);
    }
}

// The order matters: with sshd gone no new session can start, and userdel refuses an account that
// still has running processes. The files go last.
void Sshd::stop() {
    stop_pid(sshd_pid_);
    sshd_pid_ = -1;
    if (made_user_) {
        kill_user_processes();
        sh("userdel " + user + " >/dev/null 2>&1");
    }
    // root is empty when start() never got its temporary directory.
    if (!root.empty()) fs::remove_all(root);
}

std::string Sshd::log_text() const {
    std::stringstream s;
    s << std::ifstream(log).rdbuf();
    return s.str();
}

// Reads the whole log again on each call and counts matching lines, not occurrences within a line.
int Sshd::count_log(const std::string& text) const {
    std::istringstream in(log_text());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

int Sshd::wait_log(std::initializer_list<std::string> texts, int n) const {
    // Adds up a count for each text, so a line that contains two of them counts twice.
    auto count = [&] {
        int c = 0;
        for (const auto& t : texts) c += count_log(t);
        return c;
    };
    int c = count();
    // 250 * 20 ms gives the 5 s limit. The result can still be below n, so a caller that needs n
    // has to check it.
    for (int i = 0; i < 250 && c < n; ++i) {
        ::usleep(20000);
        c = count();
    }
    return c;
}

// ssh-keygen prints the key size, the SHA256:... fingerprint, the comment and the type. The cut
// runs from "SHA256:" to the next space.
std::string Sshd::fingerprint(const fs::path& key) const {
    auto out = sh_output("ssh-keygen -l -E sha256 -f " + key.string() + ".pub");
    auto start = out.find("SHA256:");
    return out.substr(start, out.find(' ', start) - start);
}

// -F /dev/null keeps user and system config files out, and BatchMode makes ssh fail where it would
// otherwise prompt. accept-new learns an unknown host key but still refuses a changed one.
std::string Sshd::openssh_command() const {
    return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
           (app_home / ".ssh/known_hosts").string() + " -i " + key_ed25519.string() + " -p " + std::to_string(port) +
           " " + user + "@127.0.0.1";
}

int Sshd::as_user(const std::string& command) const {
    std::string quoted = "'";
    // Closes the quoted string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    if (!as_root) return sh("cd " + scratch.string() + " && /bin/sh -c " + quoted);
    return sh("cd " + home.string() + " && runuser -u " + user + " -- env HOME=" + home.string() + " /bin/sh -c " +
              quoted);
}

Agent::Agent(const fs::path& dir) {
    // The name holds the process id but no counter, so two agents in the same directory at the
    // same time would share one socket path.
    socket = dir / ("agent." + std::to_string(::getpid()) + ".sock");
    fs::remove(socket);
    // SSH_ASKPASS_REQUIRE=force makes the agent ask through /bin/false, which always fails, so a
    // key that needs confirmation is never used to sign.
    pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket.string()},
                 {"SSH_ASKPASS=/bin/false", "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:quorl-none"});
    // Waits up to 3 s for the socket file, since ssh-add would fail if it ran before the agent
    // listens.
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) ::usleep(10000);
}

Agent::~Agent() {
    stop_pid(pid_);
    fs::remove(socket);
}

void Agent::add(const fs::path& key, bool confirm) {
    sh("SSH_AUTH_SOCK=" + socket.string() + " ssh-add -q " + (confirm ? "-c " : "") + key.string() +
       " </dev/null >/dev/null 2>&1");
}

Relay::Relay(std::uint16_t target) : target_(target) {
    listen_fd_ = listen_loopback();
    port_ = bound_port(listen_fd_);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because run() uses both descriptors from its first pass.
    thread_ = std::thread([this] { run(); });
}

// The write makes the eventfd readable, which wakes poll and ends run(). The descriptors are
// closed only after the join, as the thread polls them until then.
Relay::~Relay() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void Relay::run() {
    std::vector<std::pair<int, int>> pairs;  // (client, upstream)
    for (;;) {
        // Rebuilt on every pass. Slot 0 is the stop signal, slot 1 the listener, and each pair
        // then takes two slots. While paused the pairs are left out, so their bytes wait unread in
        // the kernel and both connections stay up.
        std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (!paused_)
            for (auto [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
        ::poll(fds.data(), fds.size(), 50);
        if (fds[0].revents) break;
        // New clients are accepted even while paused. A pair added here has no slot in fds yet and
        // is first polled on the next pass.
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            int u = c >= 0 ? connect_loopback(target_) : -1;
            if (c >= 0 && u >= 0) pairs.emplace_back(c, u);
            else if (c >= 0) ::close(c);
        }
        // Checked again because pause() may have been called during the poll, and data that is
        // ready now must not slip through.
        if (paused_) continue;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Slots 2 and 3 belong to pair 0, slots 4 and 5 to pair 1: for i = 5, (5 - 2) / 2 = 1.
            auto& pr = pairs[(i - 2) / 2];
            int from = fds[i].fd, to = from == pr.first ? pr.second : pr.first;
            char buf[65536];
            ssize_t n = ::read(from, buf, sizeof buf);
            // The end of one direction is passed on as a half-close, so the other direction can
            // still deliver its data.
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                continue;
            }
            for (ssize_t off = 0; off < n;) {
                // send may take only part of the buffer, so the loop goes on from off.
                // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would end
                // the test program.
                ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) break;
                off += w;
            }
        }
    }
    for (auto [a, b] : pairs) {
        ::close(a);
        ::close(b);
    }
}

SilentListener::SilentListener() {
    fd_ = listen_loopback();
    port_ = bound_port(fd_);
}

// Closing the listener also drops the clients still waiting in its backlog, so nothing else has to
// be tracked or closed.
SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace quorl::test
