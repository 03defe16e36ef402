/*
 * Wraps POSIX calls for error texts, home and shell lookup, program search, whole-file reads and
 * writes, and descriptor limits. The environment comes first for home and shell, with the passwd
 * entry behind it. find_in_path combines path_dirs with is_executable_file, and write_file_atomic
 * sends its data through write_all. Where clean-up calls follow a failure, errno is saved first,
 * since they may change it.
 */
#include "quorl/base/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorl/base/text.hpp"

namespace quorl {

std::string errno_text(int err) { return std::strerror(err); }

Error errno_error(int err) { return Error(errno_text(err)); }

std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> user_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    return passwd_home();
}

std::string default_shell(const char* shell_env) {
    if (shell_env != nullptr && is_utf8(shell_env)) return shell_env;
    if (auto shell = passwd_shell(); shell && is_utf8(*shell)) return *shell;
    return "/bin/sh";
}

std::string default_shell() { return default_shell(std::getenv("SHELL")); }

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
    // because X_OK on a directory means it may be searched.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> path_dirs(std::string_view path_env) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    // "/a::/b" yields /a and /b; the empty entry between the colons is dropped. After the last
    // entry, start is one past the size, which ends the loop.
    while (start <= path_env.size()) {
        std::size_t end = path_env.find(':', start);
        if (end == std::string_view::npos) end = path_env.size();
        std::string_view dir = path_env.substr(start, end - start);
        if (!dir.empty()) out.emplace_back(std::string(dir));
        start = end + 1;
    }
    return out;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env) {
    for (const auto& dir : path_dirs(path_env)) {
        // Joining with an absolute name discards dir, so such a name is tested as it stands.
        auto candidate = dir / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// A short write just advances done, and the loop sends the rest. Empty input succeeds without a
// call to write.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits with no time limit. The result of poll is not needed, as the next write
            // reports any error.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else {
            if (n == 0) errno = EIO;  // accepted nothing
            return false;
        }
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_error(errno);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Checked before appending, so text cannot grow past the limit: with max_bytes 10, a
            // file of 10 bytes is read and one of 11 gives EFBIG. Counting the bytes read also
            // covers files whose reported size is 0, as under /proc.
            if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
                ::close(fd);
                return errno_error(EFBIG);
            }
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            return errno_error(err);
        }
    }
    ::close(fd);
    return text;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
    // The temporary sits in the target's directory because rename cannot cross file systems.
    std::string tmpl = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) return errno_error(errno);
    auto fail_with = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return errno_error(err);
    };
    if (!write_all(fd, text)) return fail_with(errno);
    // Must come before the rename, or a crash could leave the new name on data that had not
    // reached the disk.
    if (::fsync(fd) != 0) return fail_with(errno);
    // fail_with is not used from here on, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return errno_error(err);
    }
    // Replaces an existing file in one step; the result has the temporary's mode, not the old
    // file's.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return errno_error(err);
    }
    return {};
}

Result<void> raise_descriptor_limit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return errno_error(errno);
    if (rl.rlim_cur >= rl.rlim_max) return {};
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return errno_error(errno);
    return {};
}

// Returns 1024 when the limit cannot be read or is infinite, so callers get a finite number.
std::uint64_t descriptor_limit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace quorl
