/*
 * Forks a child that runs a set-up step and execs a program, and learns from a pipe how that went.
 * The parent reads until the last write end closes, which a successful exec or an exit brings
 * about. With detach, a middle child forks the real one, sends its pid and exits, and the parent
 * reaps it.
 */
#include "quorl/base/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorl::detail {

namespace {

// One record on the report pipe: 'E' + errno, or 'P' + the detached pid.
struct Report {
    char tag;
    int value;
};

// A record is far smaller than PIPE_BUF, so each write is atomic and records from the two detached
// processes cannot mix.
void send(int fd, char tag, int value) {
    const Report r{tag, value};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// Marks every descriptor above 2 close-on-exec. close_range needs Linux
// 5.11 for the flag; the daemon also runs on older remote hosts.
void close_others_at_exec(int max_fd) {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Marking rather than closing keeps the report pipe usable if the exec fails. Unused numbers
    // just give an ignored EBADF.
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void run_child(const SpawnRequest& req, int (*setup)(void*), void* context, int report, int max_fd) {
    if (int err = setup(context); err != 0) {
        send(report, 'E', err);
        ::_exit(127);
    }
    // Runs after the set-up so that descriptors opened there are covered too.
    close_others_at_exec(max_fd);
    ::execve(req.path, req.argv, req.envp);
    send(report, 'E', errno);
    ::_exit(127);
}

}  // namespace

Spawned spawn_with_report(const SpawnRequest& req, int (*setup)(void*), void* context) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, errno};
    // The write end stays clear of 0..2, which a child's set-up overwrites.
    if (pipe_fds[1] <= 2) {
        const int moved = ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(pipe_fds[1]);
        if (moved < 0) {
            ::close(pipe_fds[0]);
            return {-1, err};
        }
        pipe_fds[1] = moved;
    }
    // Read before the fork, where any call is allowed. The cap bounds the fallback loop.
    rlimit lim{};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur)
                                                                                       : 65536;

    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {-1, err};
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (!req.detach) run_child(req, setup, context, pipe_fds[1], max_fd);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            send(pipe_fds[1], 'E', errno);
            ::_exit(1);
        }
        if (grandchild == 0) run_child(req, setup, context, pipe_fds[1], max_fd);
        send(pipe_fds[1], 'P', grandchild);
        ::_exit(0);
    }

    ::close(pipe_fds[1]);
    if (req.detach) {
        int status = 0;
        // Waiting before reading cannot block the children: their few small records fit in the
        // pipe's buffer.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Spawned out{req.detach ? -1 : child, 0};
    Report r{};
    // The pid and an error may arrive in either order, and both are kept. End of file ends the
    // loop.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.tag == 'P') out.pid = r.value;
        if (r.tag == 'E') out.error = r.value;
    }
    ::close(pipe_fds[0]);
    // A detached child that vanished before reporting a pid.
    if (out.pid < 0 && out.error == 0) out.error = ECHILD;
    return out;
}

}  // namespace quorl::detail
