/*
 * Runs one SSH session on its own thread, from TCP connect and login through commands, uploads and
 * two-way channels to the disconnect. Other threads pass work in with submit, which queues a task
 * under mu_ and wakes the event loop through an eventfd; libssh calls and changes to the list of
 * operations belong to the owner thread. Each request becomes a ChannelOp: libssh callbacks note
 * what arrived, and step moves the op through its stages until finish or finish_ok frees the
 * channel and answers the caller. Once the session has ended, outstanding ops fail and later tasks
 * run inline on the submitting thread.
 */
#include "ssh/session_owner.hpp"

#include "ssh/known_hosts.hpp"
#include "ssh/owner_call.hpp"
#include "quorl/base/shell_quote.hpp"
#include "quorl/base/system.hpp"
#include "quorl/base/text.hpp"

#include <fmt/format.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared only there

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorl::app {

namespace {

using Clock = SessionOwner::Clock;

// Rounds down to whole milliseconds, so less than one left already counts as expired. The upper
// cap of 2^30 ms, about 12 days, keeps the value within an int; a longer wait just wakes early.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Calls f until it stops answering `again`, waiting on the session's socket
// in between; false when the deadline passed first.
template <class F>
bool drive(ssh_session s, Clock::time_point deadline, int again, int& rc, F&& f) {
    for (;;) {
        rc = f();
        // f has run once before the deadline is looked at, so even an expired deadline allows one
        // attempt.
        if (rc != again) return true;
        int left = ms_until(deadline);
        if (left == 0) return false;
        pollfd p{ssh_get_fd(s), POLLIN, 0};
        // POLLOUT is asked for only while libssh has unsent bytes; a socket is writable nearly all
        // the time, and asking always would turn the wait into a busy loop. The 100 ms cap below
        // makes f run again even if the socket stays quiet.
        if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
        ::poll(&p, 1, std::min(left, 100));
    }
}

// One address after the other, in the resolver's order; the last failure is the cause.
quorl::Result<int> tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // These codes all mean that the name gave no address, so they share one message; other
    // resolver errors keep their own text.
    if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL) return Error("name not found");
    if (gai != 0) return Error(gai == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(gai)));
    if (!list) return Error("name not found");
    std::string last = "No address";
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be
        // bounded by the deadline.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno_text(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int left = ms_until(deadline);
            int n = left > 0 ? ::poll(&p, 1, left) : 0;
            if (n <= 0) {
                ::close(fd);
                last = "timed out";
                // The deadline covers the whole list, not each address. Once it has passed no
                // further address is tried; if poll ended early for another reason, the next one
                // still gets its turn.
                if (ms_until(deadline) == 0) break;
                continue;
            }
            // Writability only says that the attempt is over. SO_ERROR tells whether it succeeded,
            // and its value is put into errno so that the failure path below handles both kinds of
            // connect error.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) rc = 0;
            else errno = err;
        }
        if (rc == 0) {
            ::freeaddrinfo(list);
            // Small requests (channel open, exec, EOF) must not wait for the
            // peer's delayed ACK; Nagle costs ~40 ms per round trip.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // The text is built before close, which could change errno.
        last = errno == ECONNREFUSED ? std::string("connection refused") : errno_text(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return Error(last);
}

// Reads exactly n bytes or fails; the socket has a receive time-out.
bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the agent closed the connection; a negative result includes the receive
        // time-out. Either way the answer is incomplete.
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Connects to the agent and counts its identities, so each failure gets its
// own message before libssh runs the exchange itself.
quorl::Result<std::string> probe_agent(Clock::time_point deadline) {
    // This connection serves only the count: it is closed before the function returns, and libssh
    // opens its own from the path returned here.
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (!sock || !*sock) return Error("SSH_AUTH_SOCK is not set").context("Failed to connect to SSH agent");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too, which is what keeps the strcpy below within sun_path.
    if (std::strlen(sock) >= sizeof addr.sun_path)
        return Error("Socket path too long").context("Failed to connect to SSH agent");
    std::strcpy(addr.sun_path, sock);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string err = errno_text(errno);
        if (fd >= 0) ::close(fd);
        return Error(err).context("Failed to connect to SSH agent");
    }
    timeval tv{};
    // At least 1 ms, because a zero SO_RCVTIMEO means waiting without limit. 2500 ms left becomes
    // 2 s and 500000 µs. The limit applies to each recv on its own.
    int left = std::max(ms_until(deadline), 1);
    tv.tv_sec = left / 1000;
    tv.tv_usec = (left % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // SSH2_AGENTC_REQUEST_IDENTITIES (11) -> SSH2_AGENT_IDENTITIES_ANSWER (12), count
    const char request[5] = {0, 0, 0, 1, 11};
    // Four bytes of length, one of message type and four of identity count; the identities that
    // follow are not read.
    char head[9];
    bool ok = ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request && read_exact(fd, head, 5);
    std::uint32_t len = 0, count = 0;
    if (ok) {
        len = (std::uint8_t(head[0]) << 24) | (std::uint8_t(head[1]) << 16) | (std::uint8_t(head[2]) << 8) |
              std::uint8_t(head[3]);
        // The length counts the type byte and the four count bytes, so an answer shorter than 5
        // can't hold a count.
        ok = head[4] == 12 && len >= 5 && read_exact(fd, head + 5, 4);
    }
    ::close(fd);
    if (!ok) return Error("The agent gave no identity list").context("Failed to list SSH agent identities");
    count = (std::uint8_t(head[5]) << 24) | (std::uint8_t(head[6]) << 16) | (std::uint8_t(head[7]) << 8) |
            std::uint8_t(head[8]);
    // An agent that answers but holds no keys gets its own message, without the connect or list
    // context.
    if (count == 0) return Error("No SSH agent identities found");
    return std::string(sock);
}

// Linux numbering of the signal names an exit-signal message carries.
int signal_number(std::string_view name) {
    static constexpr std::pair<std::string_view, int> table[] = {
        {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},  {"ABRT", 6},
        {"BUS", 7},   {"FPE", 8},   {"KILL", 9},  {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
        {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"XCPU", 24}, {"XFSZ", 25},
    };
    for (auto [n, v] : table)
        if (n == name) return v;
    // An unlisted name gives 0, which on_exit_signal turns into status 128.
    return 0;
}

}  // namespace

// One remote request and its channel, from the open to the answer. libssh holds pointers to the
// callbacks struct and, through userdata, to the op itself, so an op must keep its address while
// its channel lives; ops_ therefore stores unique_ptrs.
struct SessionOwner::ChannelOp {
    enum class Stage { Open, Exec, Write, Wait };
    SessionOwner* owner = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    // Uploads go Open, Exec, Write, Wait; exec and interactive channels skip Write and stay in
    // Wait until the channel closes.
    Stage stage = Stage::Open;
    bool upload = false;
    std::string command;
    std::string remote_path;  // upload only, for its message
    // The whole content of an upload, or the bytes an interactive channel has yet to send. The
    // first `written` bytes have been handed to libssh.
    std::string input;
    std::size_t written = 0;
    std::string output;
    // Set by on_data once the limit would be passed; step then ends the op with an error.
    bool too_large = false;
    std::size_t output_limit = kExecOutputLimit;
    std::int32_t exit_status = 0;
    // Set by an exit status or an exit signal, whichever the host sends.
    bool got_status = false;
    bool closed = false;
    // The caller needs no further answer and the channel is gone; serve erases the op at the end
    // of its turn.
    bool finished = false;
    // Abandoned before the host confirmed the open: the caller has its
    // answer, and the channel is closed once the confirmation comes. Closed
    // earlier, libssh would address the close to remote channel 0, and the
    // host ends the whole connection for it.
    bool close_when_open = false;
    // Set from the caller's side when it stops waiting and read by step, hence atomic. It may be
    // null.
    std::shared_ptr<std::atomic<bool>> abandoned;
    std::function<void(quorl::Result<ExecOutput>)> exec_done;
    std::function<void(quorl::Result<void>)> upload_done;
    // Interactive channels: output goes to the inbox, input is queued.
    bool interactive = false;
    bool subsystem = false;  // interactive, with a subsystem request instead of exec
    std::shared_ptr<std::atomic<bool>> opened;  // subsystem: set once the channel is open
    // The handle by which write_interactive finds its channel among the ops.
    std::uint64_t id = 0;
    std::shared_ptr<ChannelInbox> inbox;
    std::function<void(quorl::Result<void>)> started;
    // Offsets count from the start of input: writes of 10 and then 5 bytes wait for 10 and 15.
    // They hold only until input is cleared.
    std::deque<std::pair<std::size_t, std::function<void(quorl::Result<void>)>>> write_waiters;  // (end offset, done)
};

SessionOwner::SessionOwner(SshTimings timings) : timings_(std::move(timings)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The flag makes drain_queue close the session, and the wake gets the loop to look at it. The
// eventfd is closed after the join, because the loop polls it until the thread ends.
SessionOwner::~SessionOwner() {
    {
        std::lock_guard lock(mu_);
        stop_requested_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// connected is called on the owner thread: on success before the loop starts, on failure as the
// last act of run. The thread uses this object directly, which the join in the destructor allows.
void SessionOwner::start(SshConfig config, std::function<void(quorl::Result<void>)> connected) {
    thread_ = std::thread([this, config = std::move(config), connected = std::move(connected)]() mutable {
        run(std::move(config), std::move(connected));
    });
}

bool SessionOwner::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

// An eventfd adds up what is written, so several wakes before the loop reads it merge into one.
// That loses nothing, since drain_queue takes the whole queue.
void SessionOwner::wake() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void SessionOwner::submit(Task task) {
    {
        std::lock_guard lock(mu_);
        // Test and push share one lock with the place where run sets ended_ and takes the
        // leftovers, so a task is either queued in time to be run or runs inline below.
        if (!ended_) {
            queue_.push_back(std::move(task));
            // Cleared so that the test after the lock sees that the queue has taken the task.
            task = nullptr;
        }
    }
    // Run outside the lock, so the task may itself call ended() or submit() without deadlock.
    if (task) task(*this);  // the session is over: the task sees alive() == false
    else wake();
}

void SessionOwner::run(SshConfig config, std::function<void(quorl::Result<void>)> connected) {
    session_ = ssh_new();
    quorl::Result<void> result = session_ ? establish(config) : quorl::Result<void>(Error("Out of memory"));
    {
        // Nothing of the configuration (password, passphrase) outlives the attempt.
        SshConfig spent = std::move(config);
    }
    if (result) {
        // Set before the callback, so that work started from it finds a live session.
        alive_ = true;
        complete_once(connected, quorl::Result<void>{});
        serve();
    }
    // Channels belong to the session, so the ops let go of theirs before it is freed. After
    // close_session the list is already empty and this does nothing.
    fail_all(end_reason_);
    if (event_) {
        ssh_event_remove_fd(event_, wake_fd_);
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
    }
    if (session_) {
        // close_session may have disconnected already; this covers a session that ends while still
        // connected, such as one whose keepalives went unanswered or whose login failed.
        if (ssh_is_connected(session_)) ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    alive_ = false;
    std::deque<Task> left;
    {
        std::lock_guard lock(mu_);
        // Setting the flag and taking the queue in one step leaves no gap in which a task could be
        // queued and then forgotten.
        ended_ = true;
        left.swap(queue_);
    }
    // alive_ is false by now, so start_exec and its siblings answer these tasks with an error at
    // once.
    for (auto& t : left) t(*this);
    // A failed attempt is reported last, when the session is freed and ended() is already true.
    if (!result) complete_once(connected, std::move(result));
}

quorl::Result<void> SessionOwner::establish(SshConfig& config) {
    // "Failed to connect to {host}:{port}: {cause}": a name that is not found,
    // a refused port and a silent host read differently.
    const std::string where = fmt::format("Failed to connect to {}:{}", config.host, config.port);
    auto failed = [&](std::string cause) { return Error(cause).context(where + ": " + cause); };
    // One deadline covers both the TCP connect and the SSH handshake; authentication gets its own
    // at the end.
    auto deadline = Clock::now() + timings_.connect;
    auto fd = tcp_connect(config.host, config.port, deadline);
    if (!fd) return failed(fd.error().message());

    // The raw counter's packet counts are what serve and keepalive later use to notice traffic.
    ssh_set_counters(session_, &socket_counter_, &raw_counter_);
    int no = 0;
    int verbosity = SSH_LOG_NOLOG;
    unsigned int port = config.port;
    // New session keys are negotiated after 1 GiB of data or 3600 seconds.
    std::uint64_t rekey_data = 1ull << 30;
    std::uint32_t rekey_time = 3600;
    socket_t sock = *fd;
    auto known_hosts = timings_.known_hosts ? timings_.known_hosts : default_known_hosts_path();
    // Without a home directory libssh gets an empty file to read, while check_server_key still
    // receives the nullopt and refuses.
    std::string known_hosts_text = known_hosts ? known_hosts->string() : std::string("/dev/null");
    // Given a connected socket, libssh makes no connection of its own, so the address order and
    // deadline of tcp_connect stand.
    ssh_options_set(session_, SSH_OPTIONS_FD, &sock);
    // Keeps libssh from reading the user's and the system's ssh configuration files, which could
    // override the options set here.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session_, SSH_OPTIONS_HOST, config.host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, config.user.c_str());
    // Only so that libssh offers the recorded host-key types first; the check is ours.
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts_text.c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_data);
    ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
    // Non-blocking mode is what makes the libssh calls return SSH_AGAIN or SSH_AUTH_AGAIN; without
    // it drive could not enforce its deadline.
    ssh_set_blocking(session_, 0);

    int rc = SSH_ERROR;
    if (!drive(session_, deadline, SSH_AGAIN, rc, [&] { return ssh_connect(session_); }))
        return failed("timed out during the SSH handshake");
    if (rc != SSH_OK) return failed(ssh_get_error(session_));

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK) return failed("no host key");
    char* b64 = nullptr;
    int exported = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    std::optional<std::string> blob;
    // libssh exports the key as base64, while the known_hosts comparison works on the raw blob.
    if (exported == SSH_OK && b64) blob = base64_decode(b64);
    ssh_string_free_char(b64);
    auto type = blob ? host_key_type(*blob) : std::nullopt;
    if (!type) return failed("unreadable host key");
    // A refused host key is the message itself: the user must be able to
    // tell a changed key (the offered fingerprint, the line to remove) from a network fault.
    if (auto trusted = check_server_key(known_hosts, config.host, config.port, HostKey{*type, *blob}); !trusted)
        return std::move(trusted).error();

    // Reached only after the host key was accepted, so no password or key signature goes to a
    // refused host. The handshake's time isn't counted against this deadline.
    return authenticate(config, Clock::now() + timings_.auth);
}

quorl::Result<void> SessionOwner::authenticate(SshConfig& config, Clock::time_point deadline) {
    int rc = SSH_AUTH_ERROR;
    if (auto* key_auth = std::get_if<SshAuth::Key>(&config.auth.method)) {
        ssh_key key = nullptr;
        // A null passphrase means none was given. No prompt callback is passed either, so an
        // encrypted key then fails to load instead of asking on a terminal.
        const char* pass = key_auth->passphrase ? key_auth->passphrase->reveal().c_str() : nullptr;
        int imported = ssh_pki_import_privkey_file(key_auth->path.c_str(), pass, nullptr, nullptr, &key);
        if (imported != SSH_OK) {
            // libssh answers SSH_EOF when the file is missing or can't be opened; other failures
            // come from its contents or the passphrase.
            std::string why = imported == SSH_EOF ? "No such file or unreadable" : "Cannot decode or decrypt the key";
            return Error(why).context("Failed to load private key");
        }
        bool in_time = drive(session_, deadline, SSH_AUTH_AGAIN, rc,
                             [&] { return ssh_userauth_publickey(session_, nullptr, key); });
        // Freed before the result is looked at, so that none of the returns below leaks it.
        ssh_key_free(key);
        if (!in_time) return Error("Timed out").context("Public key auth failed");
        // SSH_AUTH_ERROR means the exchange itself broke. Other codes short of success mean the
        // server answered but didn't let the user in, and are reported as a rejection.
        if (rc == SSH_AUTH_ERROR) return Error(ssh_get_error(session_)).context("Public key auth failed");
        if (rc != SSH_AUTH_SUCCESS) return Error("Public key rejected");
        return {};
    }
    if (auto* pw = std::get_if<SshAuth::Password>(&config.auth.method)) {
        bool in_time = drive(session_, deadline, SSH_AUTH_AGAIN, rc, [&] {
            return ssh_userauth_password(session_, nullptr, pw->password.reveal().c_str());
        });
        if (!in_time) return Error("Timed out").context("Password auth failed");
        if (rc == SSH_AUTH_ERROR) return Error(ssh_get_error(session_)).context("Password auth failed");
        if (rc != SSH_AUTH_SUCCESS) return Error("Password rejected");
        return {};
    }
    // Neither a key nor a password: the agent is the remaining method. The probe uses the same
    // deadline as the login that follows.
    auto agent = probe_agent(deadline);
    if (!agent) return std::move(agent).error();
    // Makes libssh talk to the very socket that was just probed.
    ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, agent->c_str());
    bool in_time = drive(session_, deadline, SSH_AUTH_AGAIN, rc, [&] { return ssh_userauth_agent(session_, nullptr); });
    if (!in_time) return Error("Timed out").context("Agent auth failed");
    if (rc == SSH_AUTH_ERROR) return Error(ssh_get_error(session_)).context("Agent auth failed");
    if (rc != SSH_AUTH_SUCCESS) return Error("No SSH agent key accepted");
    return {};
}

// The read resets the counter; left unread, the descriptor would stay readable and the loop would
// spin. The queued work is done by drain_queue after the poll returns.
int SessionOwner::on_wake(socket_t fd, int, void*) {
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
    return 0;
}

void SessionOwner::serve() {
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    ssh_event_add_fd(event_, wake_fd_, POLLIN, &SessionOwner::on_wake, this);
    seen_in_packets_ = raw_counter_.in_packets;
    last_activity_ = Clock::now();
    const bool keepalives = timings_.keepalive_interval.count() > 0;
    while (alive_) {
        // The poll lasts until the next keepalive is due. Without keepalives it waits
        // indefinitely, which works because both socket traffic and wake() end it.
        int timeout = keepalives ? ms_until(last_activity_ + timings_.keepalive_interval) : -1;
        ssh_event_dopoll(event_, timeout);
        drain_queue();
        // A task may have closed the session, and the checks below must not run on a disconnected
        // one.
        if (!alive_) break;
        auto now = Clock::now();
        // Any incoming packet proves that the peer is alive, not just a keepalive reply, so a busy
        // connection sends no keepalives.
        if (raw_counter_.in_packets != seen_in_packets_) {
            seen_in_packets_ = raw_counter_.in_packets;
            last_activity_ = now;
            unanswered_ = 0;
        }
        int status = ssh_get_status(session_);
        if (!ssh_is_connected(session_) || (status & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
            const char* why = ssh_get_error(session_);
            end_session(why && *why ? fmt::format("SSH connection closed: {}", why) : "SSH connection closed");
            break;
        }
        if (keepalives) keepalive(now);
        if (!alive_) break;
        // Callbacks mostly note what happened and leave the consequences to step, so every op gets
        // a step each turn. Finished ops are erased after the loop, not while step still works on
        // them.
        for (std::size_t i = 0; i < ops_.size(); ++i) step(*ops_[i]);
        std::erase_if(ops_, [](const auto& op) { return op->finished; });
    }
}

void SessionOwner::drain_queue() {
    std::deque<Task> tasks;
    bool stop = false;
    {
        std::lock_guard lock(mu_);
        // Swapped out so that tasks run without the lock. A task that submits another one doesn't
        // deadlock; the new one runs on the next turn.
        tasks.swap(queue_);
        stop = stop_requested_;
    }
    for (auto& t : tasks) t(*this);
    // Checked after the tasks, so work queued before the destructor ran still starts;
    // close_session then fails whatever is unfinished.
    if (stop && alive_) close_session();
}

void SessionOwner::keepalive(Clock::time_point now) {
    if (now < last_activity_ + timings_.keepalive_interval) return;
    // Counts the keepalive about to be sent. With keepalive_max at 3, three go out unanswered, and
    // when the fourth is due the session ends.
    if (++unanswered_ > timings_.keepalive_max) {
        end_session("SSH connection timed out (no answer to keepalives)");
        return;
    }
    // libssh keeps the reply of the previous keepalive until the next call,
    // which then only consumes it; call once more when nothing went out.
    auto before = raw_counter_.out_packets;
    ssh_send_keepalive(session_);
    if (raw_counter_.out_packets == before) ssh_send_keepalive(session_);
    // The next keepalive is due a full interval from now. unanswered_ stays as it is, since only
    // an incoming packet resets it.
    last_activity_ = now;
}

// Touches no libssh object: serve leaves its loop when it sees alive_ false, and run does the
// teardown.
void SessionOwner::end_session(std::string reason) {
    alive_ = false;
    end_reason_ = std::move(reason);
}

// Works on the session directly, so it must run on the owner thread. If the session is already
// over, the answer is the reason it ended.
quorl::Result<void> SessionOwner::send_disconnect() {
    if (!alive_) return Error(end_reason_);
    close_session();
    return {};
}

void SessionOwner::close_session() {
    // alive_ must be false before fail_all runs: finish then frees the channels without sending a
    // close for each of them.
    end_session("SSH connection closed");
    // ssh_disconnect frees every channel: ours go first, with their callbacks.
    fail_all(end_reason_);
    ssh_session_set_disconnect_message(session_, "closing");
    ssh_disconnect(session_);
}

void SessionOwner::add_op(std::unique_ptr<ChannelOp> op) {
    op->owner = this;
    op->callbacks.userdata = op.get();
    op->callbacks.channel_data_function = &SessionOwner::on_data;
    op->callbacks.channel_close_function = &SessionOwner::on_close;
    op->callbacks.channel_eof_function = &SessionOwner::on_eof;
    op->callbacks.channel_exit_status_function = &SessionOwner::on_exit_status;
    op->callbacks.channel_exit_signal_function = &SessionOwner::on_exit_signal;
    // Fills in the struct's size, by which libssh knows which callbacks it contains.
    ssh_callbacks_init(&op->callbacks);
    op->channel = ssh_channel_new(session_);
    if (!op->channel) {
        // The op never enters ops_ in this case; finish answers the caller and the op is destroyed
        // on return.
        finish(*op, Error(ssh_get_error(session_)).context(op->upload ? "Failed to open SSH channel for upload"
                                                                        : "Failed to open SSH channel"));
        return;
    }
    ssh_set_channel_callbacks(op->channel, &op->callbacks);
    ops_.push_back(std::move(op));
    // Sends the open request right away instead of on the next turn. The op is reached through
    // ops_ because the local pointer has been moved from.
    step(*ops_.back());
}

void SessionOwner::start_exec(std::string command, std::shared_ptr<std::atomic<bool>> abandoned,
                              std::function<void(quorl::Result<ExecOutput>)> done, std::size_t output_limit) {
    if (!alive_) {
        done(Error(end_reason_).context("Failed to open SSH channel"));
        return;
    }
    auto op = std::make_unique<ChannelOp>();
    op->command = std::move(command);
    op->abandoned = std::move(abandoned);
    op->exec_done = std::move(done);
    op->output_limit = output_limit;
    add_op(std::move(op));
}

void SessionOwner::start_upload(std::string content, std::string remote_path,
                                std::shared_ptr<std::atomic<bool>> abandoned,
                                std::function<void(quorl::Result<void>)> done) {
    if (!alive_) {
        done(Error(end_reason_).context("Failed to open SSH channel for upload"));
        return;
    }
    auto op = std::make_unique<ChannelOp>();
    op->upload = true;
    // cat copies its standard input into the file, so an upload needs nothing but a shell. The
    // quoting keeps the shell from interpreting characters in the path.
    op->command = "cat > " + single_quote(remote_path);
    op->remote_path = std::move(remote_path);
    op->input = std::move(content);
    op->abandoned = std::move(abandoned);
    op->upload_done = std::move(done);
    add_op(std::move(op));
}

// The return value tells libssh how many bytes were consumed; the rest stays in its buffer.
int SessionOwner::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* op = static_cast<ChannelOp*>(user);
    if (op->interactive) {
        {
            std::lock_guard lock(op->inbox->mu);
            // The size is tested before adding, so the last chunk may carry the inbox past the
            // limit. Once stalled, new data is refused even if there is room again, or it would
            // overtake what libssh still holds.
            if (op->inbox->bytes >= ChannelInbox::kInboxLimit || op->inbox->stalled) {
                // Left in libssh's buffer (its window stops growing); pulled later in order.
                op->inbox->stalled = true;
                return 0;
            }
        }
        // The lock is released by now, because push_event takes the same mutex.
        op->owner->push_event(*op, ChannelEvent{ChannelEvent::Kind::Data,
                                                std::string(static_cast<const char*>(data), len), is_stderr != 0, 0});
        return static_cast<int>(len);
    }
    // An upload's output and whatever follows an overflow are taken and dropped, so the remote
    // command isn't held up by a full window.
    if (op->upload || op->too_large) return static_cast<int>(len);
    // Both stdout and stderr go into the one output and count together against the limit. The
    // chunk that would cross it is dropped whole.
    if (op->output.size() + len > op->output_limit) {
        op->too_large = true;
        return static_cast<int>(len);
    }
    op->output.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
}

// Just a mark: libssh is still working with the channel during the callback, so freeing it is left
// to step.
void SessionOwner::on_close(ssh_session, ssh_channel, void* user) { static_cast<ChannelOp*>(user)->closed = true; }

// An exec op needs no mark here, since it ends when the channel closes.
void SessionOwner::on_eof(ssh_session, ssh_channel, void* user) {
    auto* op = static_cast<ChannelOp*>(user);
    if (op->interactive) op->owner->push_event(*op, ChannelEvent{ChannelEvent::Kind::Eof, {}, false, 0});
}

void SessionOwner::push_event(ChannelOp& op, ChannelEvent event) {
    std::function<void()> waiter;
    {
        std::lock_guard lock(op.inbox->mu);
        op.inbox->bytes += event.bytes.size();
        op.inbox->events.push_back(std::move(event));
        // Taken under the lock and cleared, so each waiter is called once; called after unlocking,
        // because a woken reader may want the mutex at once.
        waiter = std::exchange(op.inbox->waiter, nullptr);
    }
    if (waiter) waiter();
}

void SessionOwner::pull_stalled(ChannelOp& op) {
    {
        std::lock_guard lock(op.inbox->mu);
        // Pulling resumes only below half the limit, 512 KiB, so the channel doesn't switch
        // between stalled and flowing at every read.
        if (!op.inbox->stalled || op.inbox->bytes >= ChannelInbox::kInboxLimit / 2) return;
    }
    char buf[32768];
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        for (;;) {
            {
                std::lock_guard lock(op.inbox->mu);
                if (op.inbox->bytes >= ChannelInbox::kInboxLimit) return;  // still stalled
            }
            int n = ssh_channel_read_nonblocking(op.channel, buf, sizeof buf, is_stderr);
            // Zero means nothing is buffered now and a negative value means end of file or an
            // error; both finish this stream.
            if (n <= 0) break;
            push_event(op, ChannelEvent{ChannelEvent::Kind::Data, std::string(buf, static_cast<std::size_t>(n)),
                                        is_stderr != 0, 0});
        }
    }
    // Cleared only when both streams have been emptied. Until then on_data keeps refusing, so data
    // that arrives during the reads lines up behind what is buffered.
    std::lock_guard lock(op.inbox->mu);
    op.inbox->stalled = false;
}

void SessionOwner::write_pending(ChannelOp& op) {
    while (op.written < op.input.size()) {
        std::uint32_t window = ssh_channel_window_size(op.channel);
        // Never more than the peer's window allows, and at most 32 KiB at a time so the loop sends
        // large input in pieces.
        std::size_t n = std::min<std::size_t>({op.input.size() - op.written, window, 32768});
        // The window is used up; the peer's window adjust wakes the loop, and step calls this
        // again.
        if (n == 0) break;
        int rc = ssh_channel_write(op.channel, op.input.data() + op.written, static_cast<std::uint32_t>(n));
        if (rc == SSH_AGAIN || rc == 0) break;
        if (rc < 0) {
            Error e = Error(ssh_get_error(session_)).context("Failed to write to SSH channel");
            // A failed write answers all waiting writers and drops the queued input. The op itself
            // goes on until the channel closes.
            for (auto& [end, done] : op.write_waiters) complete_once(done, quorl::Result<void>(e));
            op.write_waiters.clear();
            op.input.clear();
            op.written = 0;
            return;
        }
        op.written += static_cast<std::size_t>(rc);
    }
    // With waiters at 10 and 15 and 12 bytes written, the first completes and the second keeps
    // waiting.
    while (!op.write_waiters.empty() && op.write_waiters.front().first <= op.written) {
        complete_once(op.write_waiters.front().second, quorl::Result<void>{});
        op.write_waiters.pop_front();
    }
    // Input and written are reset together and only when everything is sent, since the waiters'
    // offsets count from the start of input.
    if (op.written == op.input.size() && op.write_waiters.empty()) {
        op.input.clear();
        op.written = 0;
    }
}

// The nullptr passed for `opened` is what makes start_channel treat this as a command, not a
// subsystem.
void SessionOwner::start_interactive(std::string command, std::shared_ptr<ChannelInbox> inbox, std::uint64_t id,
                                     std::shared_ptr<std::atomic<bool>> abandoned,
                                     std::function<void(quorl::Result<void>)> started) {
    start_channel(std::move(command), std::move(inbox), id, std::move(abandoned), nullptr, std::move(started),
                  "Failed to open SSH channel");
}

void SessionOwner::start_subsystem(std::string name, std::shared_ptr<ChannelInbox> inbox, std::uint64_t id,
                                   std::shared_ptr<std::atomic<bool>> abandoned,
                                   std::shared_ptr<std::atomic<bool>> opened,
                                   std::function<void(quorl::Result<void>)> started) {
    start_channel(std::move(name), std::move(inbox), id, std::move(abandoned), std::move(opened), std::move(started),
                  "Failed to open SSH channel for SFTP");
}

void SessionOwner::start_channel(std::string command, std::shared_ptr<ChannelInbox> inbox, std::uint64_t id,
                                 std::shared_ptr<std::atomic<bool>> abandoned,
                                 std::shared_ptr<std::atomic<bool>> opened,
                                 std::function<void(quorl::Result<void>)> started, const char* failure) {
    if (!alive_) {
        complete_once(started, quorl::Result<void>(Error(end_reason_).context(failure)));
        return;
    }
    auto op = std::make_unique<ChannelOp>();
    op->interactive = true;
    // Must be read before `opened` is moved away on the next line. A subsystem caller therefore
    // has to pass a non-null flag.
    op->subsystem = opened != nullptr;
    op->opened = std::move(opened);
    op->id = id;
    op->command = std::move(command);
    op->inbox = std::move(inbox);
    op->abandoned = std::move(abandoned);
    op->started = std::move(started);
    add_op(std::move(op));
}

void SessionOwner::write_interactive(std::uint64_t id, std::string bytes,
                                     std::function<void(quorl::Result<void>)> done) {
    for (auto& op : ops_) {
        if (op->interactive && op->id == id && !op->finished) {
            op->input += bytes;
            op->write_waiters.emplace_back(op->input.size(), std::move(done));
            // Before the request is accepted the bytes just wait in input; step sends them once
            // the op reaches Wait.
            if (op->stage == ChannelOp::Stage::Wait) write_pending(*op);
            return;
        }
    }
    // No live op has this id. The message tells a channel that is over from a session that has
    // ended.
    complete_once(done, quorl::Result<void>(Error(alive_ ? "SSH channel closed" : end_reason_)));
}

void SessionOwner::on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto* op = static_cast<ChannelOp*>(user);
    op->exit_status = status;
    op->got_status = true;
    if (op->interactive) op->owner->push_event(*op, ChannelEvent{ChannelEvent::Kind::ExitStatus, {}, false, status});
}

void SessionOwner::on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                                  void* user) {
    auto* op = static_cast<ChannelOp*>(user);
    // TERM is 15 and gives 143, as a shell would report it.
    op->exit_status = 128 + signal_number(signal ? signal : "");
    op->got_status = true;
    if (op->interactive)
        op->owner->push_event(*op, ChannelEvent{ChannelEvent::Kind::ExitStatus, {}, false, op->exit_status});
}

// Advances an op as far as it can go without blocking. A request answered with SSH_AGAIN is
// repeated by the same call on a later turn, and several stages may pass in one call when their
// answers are ready.
void SessionOwner::step(ChannelOp& op) {
    if (op.finished) return;
    if (op.close_when_open) {
        // Repeating the open call continues the request already sent. The caller was answered when
        // the op was abandoned, so nothing is reported here.
        const int rc = ssh_channel_open_session(op.channel);
        if (rc == SSH_AGAIN) return;
        op.finished = true;
        // Callbacks go first, so that closing or freeing the channel can't call back into this op.
        ssh_remove_channel_callbacks(op.channel, &op.callbacks);
        if (rc == SSH_OK && alive_) ssh_channel_close(op.channel);
        ssh_channel_free(op.channel);
        op.channel = nullptr;
        return;
    }
    if (op.abandoned && op.abandoned->load()) {
        if (op.stage == ChannelOp::Stage::Open && op.channel && alive_) {
            // The caller gets its answer now, and the flag set next keeps finish from giving a
            // second one if the session ends before the host confirms.
            report(op, Error("Remote command abandoned"));
            op.close_when_open = true;
            step(op);
        } else {
            finish(op, Error("Remote command abandoned"));
        }
        return;
    }
    if (op.stage == ChannelOp::Stage::Open) {
        int rc = ssh_channel_open_session(op.channel);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) {
            finish(op, Error(ssh_get_error(session_))
                           .context(op.upload      ? "Failed to open SSH channel for upload"
                                    : op.subsystem ? "Failed to open SSH channel for SFTP"
                                                   : "Failed to open SSH channel"));
            return;
        }
        // Lets the holder of the flag tell an open channel from one still waiting for the host.
        if (op.opened) op.opened->store(true);
        op.stage = ChannelOp::Stage::Exec;
    }
    if (op.stage == ChannelOp::Stage::Exec) {
        int rc = op.subsystem ? ssh_channel_request_subsystem(op.channel, op.command.c_str())
                              : ssh_channel_request_exec(op.channel, op.command.c_str());
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) {
            Error e(ssh_get_error(session_));
            finish(op, op.upload      ? std::move(e).context("Failed to exec upload command")
                       : op.subsystem ? std::move(e).context("Failed to request SFTP subsystem")
                                      : std::move(e));
            return;
        }
        op.stage = op.upload ? ChannelOp::Stage::Write : ChannelOp::Stage::Wait;
        // The host has accepted the request; until now a failure would have been reported through
        // `started`.
        if (op.interactive) complete_once(op.started, quorl::Result<void>{});
    }
    if (op.interactive) {
        write_pending(op);
        pull_stalled(op);
        bool drained = true;
        {
            std::lock_guard lock(op.inbox->mu);
            drained = !op.inbox->stalled;
        }
        // While stalled, libssh still holds output the reader hasn't seen, and freeing the channel
        // would lose it; the end waits until that is pulled.
        if (drained && (op.closed || ssh_channel_is_closed(op.channel))) finish_ok(op);
        return;
    }
    if (op.stage == ChannelOp::Stage::Write) {
        // Stops early if the remote command has ended or the channel closed, for example because
        // cat couldn't open the file; sending the rest would be pointless.
        while (op.written < op.input.size() && !op.got_status && !op.closed) {
            std::uint32_t window = ssh_channel_window_size(op.channel);
            std::size_t n = std::min<std::size_t>({op.input.size() - op.written, window, 32768});
            if (n == 0) return;  // the window adjust wakes us
            int rc = ssh_channel_write(op.channel, op.input.data() + op.written, static_cast<std::uint32_t>(n));
            if (rc == SSH_AGAIN || rc == 0) return;
            if (rc < 0) {
                finish(op, Error(ssh_get_error(session_)).context("Failed to write data to remote file"));
                return;
            }
            op.written += static_cast<std::size_t>(rc);
        }
        // End of file is what makes cat finish and the exit status arrive. It is skipped when the
        // remote side is already done.
        if (!op.got_status && !op.closed && ssh_channel_send_eof(op.channel) == SSH_ERROR) {
            finish(op, Error(ssh_get_error(session_)).context("Failed to send EOF"));
            return;
        }
        op.stage = ChannelOp::Stage::Wait;
    }
    // A failed upload is reported as soon as its status is known, without waiting for the channel
    // to close.
    if (op.upload && op.got_status && op.exit_status != 0) {
        finish(op, Error(fmt::format("Remote write to '{}' failed with exit code {}", op.remote_path,
                                     static_cast<std::uint32_t>(op.exit_status))));
        return;
    }
    if (op.too_large) {
        // finish closes the channel, so a command with endless output isn't waited for.
        finish(op, Error("Remote command output too large"));
        return;
    }
    // The close, not the exit status, marks the end, because output may still arrive after the
    // status.
    if (op.closed || ssh_channel_is_closed(op.channel)) finish_ok(op);
}

// Ends an op with an error: callbacks off, channel closed if the host had confirmed it, channel
// freed, caller answered. A second call does nothing.
void SessionOwner::finish(ChannelOp& op, quorl::Error error) {
    if (op.finished) return;
    op.finished = true;
    if (op.channel) {
        ssh_remove_channel_callbacks(op.channel, &op.callbacks);
        // A channel the host has not confirmed cannot be closed (see close_when_open).
        if (alive_ && op.stage != ChannelOp::Stage::Open) ssh_channel_close(op.channel);
        ssh_channel_free(op.channel);
        op.channel = nullptr;
    }
    if (!op.close_when_open) report(op, std::move(error));
}

// Picks the completion this kind of op carries; the others are empty and must not be called.
void SessionOwner::report(ChannelOp& op, quorl::Error error) {
    if (op.interactive) {
        end_inbox(op, error);
        return;
    }
    if (op.upload) complete_once(op.upload_done, quorl::Result<void>(std::move(error)));
    else complete_once(op.exec_done, quorl::Result<ExecOutput>(std::move(error)));
}

void SessionOwner::finish_ok(ChannelOp& op) {
    op.finished = true;
    ssh_remove_channel_callbacks(op.channel, &op.callbacks);
    ssh_channel_free(op.channel);
    op.channel = nullptr;
    if (op.interactive) {
        // This error answers a start or write still waiting; the reader gets no error, just the
        // end after the queued events.
        end_inbox(op, Error("SSH channel closed"));
    } else if (op.upload) {
        complete_once(op.upload_done, quorl::Result<void>{});
    } else {
        // The output is converted only now, as a whole, because a character may have been split
        // between two chunks.
        complete_once(op.exec_done,
                      quorl::Result<ExecOutput>(ExecOutput{quorl::lossy_utf8(op.output), op.exit_status}));
    }
}

void SessionOwner::end_inbox(ChannelOp& op, const Error& error) {
    // Empty once the start has been answered, since complete_once clears it, so the start isn't
    // answered twice.
    if (op.started) complete_once(op.started, quorl::Result<void>(error));
    for (auto& [end, done] : op.write_waiters) complete_once(done, quorl::Result<void>(error));
    op.write_waiters.clear();
    std::function<void()> waiter;
    {
        std::lock_guard lock(op.inbox->mu);
        // The queued events stay, so the reader gets them before it sees the end.
        op.inbox->closed = true;
        waiter = std::exchange(op.inbox->waiter, nullptr);
    }
    if (waiter) waiter();
}

// Answers every unfinished op with the reason the session ended, adding that the open failed for
// those still in that stage. finish reads alive_, so callers set it to false first if no channel
// close should be sent.
void SessionOwner::fail_all(const std::string& reason) {
    for (auto& op : ops_) {
        if (op->finished) continue;
        Error e(reason);
        if (op->stage == ChannelOp::Stage::Open)
            e = std::move(e).context(op->upload ? "Failed to open SSH channel for upload" : "Failed to open SSH channel");
        finish(*op, std::move(e));
    }
    ops_.clear();
}

}  // namespace quorl::app
