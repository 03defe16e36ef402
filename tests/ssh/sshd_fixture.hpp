// A real OpenSSH sshd on a free loopback port for the SSH tests: a temporary
// host key and user (useradd; removed again), keys of each kind, an optional
// ssh-agent, and a pausable TCP relay. The app side gets its own HOME.
// As root it adds a temporary user; otherwise sshd runs as the current user,
// and tests that need a password or a throwaway home skip.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quorl::test {

namespace fs = std::filesystem;

// Runs a shell command; its exit status (-1 when it could not run).
int sh(const std::string& command);
// Runs a shell command and returns its standard output.
std::string sh_output(const std::string& command);

class Sshd {
public:
    // Starts everything once per test program; nullptr when it could not start.
    static Sshd* get();
    // get() for a benchmark's main(): reads gtest's flags first, and says on
    // stderr why `program` cannot run when the fixture did not start.
    static Sshd* for_bench(int& argc, char** argv, const char* program);
    static void teardown();

    std::string user;
    std::string password = "pw-Quorl-7";
    fs::path root;      // every file of the fixture lives here
    bool as_root = false;  // a temporary user (password known, home disposable)
    fs::path home;      // the remote user's home (a real one when not as_root: never written)
    fs::path scratch;   // a directory the remote user may write to
    fs::path app_home;  // HOME of the test process (the app side)
    std::uint16_t port = 0;
    fs::path log;
    // Private keys: authorized ed25519 and RSA, a passphrase-protected
    // authorized ed25519, and keys the server refuses (key_never is offered
    // by no test on purpose, so the log can show it never reached the server).
    fs::path key_ed25519, key_rsa, key_encrypted, key_refused, key_refused2, key_never;
    std::string passphrase = "right horse";

    // Lines of the sshd log containing text.
    int count_log(const std::string& text) const;
    // Lines containing any of texts, once there are at least n or 5 s have
    // passed: sshd's monitor writes a login's line after the client has been
    // let in, so a line can trail the call it records.
    int wait_log(std::initializer_list<std::string> texts, int n) const;
    std::string log_text() const;
    std::string fingerprint(const fs::path& key) const;
    // Runs as the remote user in their home (for preparing remote files).
    int as_user(const std::string& command) const;
    // The OpenSSH client's command line for this host as the test user with
    // the ed25519 key (host keys learned into the app side's known_hosts).
    std::string openssh_command() const;
    // Kills every process of the remote user (started daemons), by pid.
    void kill_user_processes() const;

private:
    bool start();
    void stop();
    pid_t sshd_pid_ = -1;
    bool made_user_ = false;
};

// An ssh-agent of its own; SSH_ASKPASS fails, so keys added with confirm are refused.
class Agent {
public:
    explicit Agent(const fs::path& dir);
    ~Agent();
    void add(const fs::path& key, bool confirm = false);
    fs::path socket;

private:
    pid_t pid_ = -1;
};

// Forwards one loopback port to another; pause() stops all forwarding (the
// peer looks frozen while both TCP connections stay up).
class Relay {
public:
    explicit Relay(std::uint16_t target);
    ~Relay();
    std::uint16_t port() const { return port_; }
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }

private:
    void run();
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t target_;
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// A listener that accepts TCP connections (in the kernel backlog) and never speaks.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Runs an awaitable to its end on a fresh io_context.
template <class T>
T block_on(boost::asio::awaitable<T> aw) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr failed;
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); };
    boost::asio::co_spawn(ctx, body, [&](std::exception_ptr e) { failed = e; });
    ctx.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
}

}  // namespace quorl::test

#define QUORL_NEED_SSHD(var)              \
    auto* var = ::quorl::test::Sshd::get(); \
    if (!var) GTEST_FAIL() << "the sshd fixture did not start"

// Password logins and a disposable remote home need the temporary user.
#define QUORL_NEED_ROOT_SSHD(var) \
    QUORL_NEED_SSHD(var);         \
    if (!var->as_root) GTEST_SKIP() << "needs root: a temporary user with a known password and home"
