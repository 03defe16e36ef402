// The owner thread of one libssh session: the only thread that ever touches
// it. It connects and authenticates, then runs a loop over the socket (libssh
// event), an eventfd that wakes it for queued requests, and the keepalive
// timer. Each request runs on a channel of its own (ChannelOp); its result
// goes to a completion function, which hands it back to the caller's executor.
//
// Every submitted task runs exactly once: on the owner thread while the
// session lives, otherwise (after the end) on the submitting thread, where it
// sees alive() == false and must not touch libssh.
#pragma once

#include "ssh/connection.hpp"
#include "ssh/interactive_channel.hpp"
#include "ssh/ssh_config.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorl::app {

class SessionOwner {
public:
    using Task = std::function<void(SessionOwner&)>;
    using Clock = std::chrono::steady_clock;

    explicit SessionOwner(SshTimings timings);
    ~SessionOwner();  // ends the session and joins the thread
    SessionOwner(const SessionOwner&) = delete;
    SessionOwner& operator=(const SessionOwner&) = delete;

    // Starts the thread: connect, authenticate, report, then serve requests.
    void start(SshConfig config, std::function<void(quorl::Result<void>)> connected);

    void submit(Task task);

    // Owner thread (or a task run after the end).
    bool alive() const noexcept { return alive_; }
    const std::string& end_reason() const noexcept { return end_reason_; }
    bool ended() const;  // any thread

    // Owner thread only: requests.
    void start_exec(std::string command, std::shared_ptr<std::atomic<bool>> abandoned,
                    std::function<void(quorl::Result<ExecOutput>)> done, std::size_t output_limit = kExecOutputLimit);
    void start_upload(std::string content, std::string remote_path, std::shared_ptr<std::atomic<bool>> abandoned,
                      std::function<void(quorl::Result<void>)> done);
    // The channel is the caller's once `started` reports success.
    void start_interactive(std::string command, std::shared_ptr<ChannelInbox> inbox, std::uint64_t id,
                           std::shared_ptr<std::atomic<bool>> abandoned,
                           std::function<void(quorl::Result<void>)> started);
    // The same for a subsystem ("sftp"); `opened` is set once the channel is open.
    void start_subsystem(std::string name, std::shared_ptr<ChannelInbox> inbox, std::uint64_t id,
                         std::shared_ptr<std::atomic<bool>> abandoned, std::shared_ptr<std::atomic<bool>> opened,
                         std::function<void(quorl::Result<void>)> started);
    void write_interactive(std::uint64_t id, std::string bytes, std::function<void(quorl::Result<void>)> done);
    quorl::Result<void> send_disconnect();
    std::uint64_t next_channel_id() { return ++channel_ids_; }

    // Wakes the loop so it notices abandoned requests.
    void wake();

private:
    struct ChannelOp;

    void run(SshConfig config, std::function<void(quorl::Result<void>)> connected);
    quorl::Result<void> establish(SshConfig& config);
    quorl::Result<void> authenticate(SshConfig& config, Clock::time_point deadline);
    void serve();
    void drain_queue();
    void keepalive(Clock::time_point now);
    void step(ChannelOp& op);
    void finish(ChannelOp& op, quorl::Error error);
    void report(ChannelOp& op, quorl::Error error);  // the caller's answer, channel untouched
    void finish_ok(ChannelOp& op);
    void fail_all(const std::string& reason);
    void end_session(std::string reason);
    void close_session();
    void add_op(std::unique_ptr<ChannelOp> op);
    // An interactive channel: a command, or a subsystem when `opened` is given.
    void start_channel(std::string command, std::shared_ptr<ChannelInbox> inbox, std::uint64_t id,
                       std::shared_ptr<std::atomic<bool>> abandoned, std::shared_ptr<std::atomic<bool>> opened,
                       std::function<void(quorl::Result<void>)> started, const char* failure);

    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
    static void on_close(ssh_session, ssh_channel, void* user);
    static void on_eof(ssh_session, ssh_channel, void* user);
    void push_event(ChannelOp& op, ChannelEvent event);
    void pull_stalled(ChannelOp& op);
    void write_pending(ChannelOp& op);
    void end_inbox(ChannelOp& op, const quorl::Error& error);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* user);
    static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                               const char* lang, void* user);
    static int on_wake(socket_t fd, int revents, void* user);

    SshTimings timings_;
    int wake_fd_ = -1;
    std::thread thread_;

    mutable std::mutex mu_;
    std::deque<Task> queue_;
    bool stop_requested_ = false;
    bool ended_ = false;  // under mu_: the thread no longer runs tasks

    // Owner thread only.
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    ssh_counter_struct socket_counter_{};
    ssh_counter_struct raw_counter_{};
    bool alive_ = false;
    std::string end_reason_ = "SSH connection closed";
    std::vector<std::unique_ptr<ChannelOp>> ops_;
    std::uint64_t seen_in_packets_ = 0;
    std::atomic<std::uint64_t> channel_ids_{0};
    Clock::time_point last_activity_{};
    int unanswered_ = 0;
};

}  // namespace quorl::app
