/*
 * Does the blocking work on local files: listing, stat, reading, writing, renaming and deleting,
 * and the sources and part files that transfers use. Plain reads and writes open through
 * open_regular, which accepts only regular files unless the caller allows directories. A transfer
 * reads its Source chunk by chunk and writes to an AtomicFile: create finds the real target and
 * opens a part file beside it, write fills it, and commit renames it over the target. Without a
 * successful commit the destructor removes the part file.
 */
#include "files/local_fs.hpp"

#include <quorl/base/system.hpp>
#include <quorl/base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <unistd.h>

namespace quorl::app::files {


quorl::Error as_exception(const OsError& e) { return quorl::Error(file_error_text(e.err)); }

// kNotRegular is this code's own value among the errno values, so it gets its text here and not
// from the system.
std::string file_error_text(int err) { return err == kNotRegular ? "Not a regular file" : quorl::os_error_text(err); }

// Returns a descriptor the caller must close, or an error with nothing left open. The type is
// checked on the descriptor, so the path cannot come to mean another file between the check and
// the use.
quorl::BasicResult<int, OsError> open_regular(const std::string& path, int flags, mode_t mode, bool dir_ok) {
    if (has_nul(path)) return OsError(EINVAL);
    // Truncation is held back until the type is known, so a refused target is not touched.
    const bool truncate = flags & O_TRUNC;
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        // A FIFO opened for writing without a reader.
        struct stat st{};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) err = kNotRegular;
        return OsError(err);
    }
    struct stat st{};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (!err && S_ISDIR(st.st_mode) && !dir_ok) err = EISDIR;
    else if (!err && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) err = kNotRegular;
    if (!err && truncate && ::ftruncate(fd, 0) != 0) err = errno;
    if (err) {
        ::close(fd);
        return OsError(err);
    }
    return fd;
}

// C calls end a path at the first NUL, so a path with one inside would act on its shorter front
// part.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

namespace {

Error fail(std::string_view fmt_text, const std::string& path, int err) {
    return Error(fmt::format(fmt::runtime(fmt_text), path, file_error_text(err)));
}

// Unicode lower case through the C library's UTF-8 locale; bytes that are
// not UTF-8 stay as they are.
std::string lower_utf8(std::string_view s) {
    // Made once and kept for the life of the process. If the locale cannot be made, characters
    // beyond ASCII stay unchanged.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = quorl::decode_utf8(s.substr(i));
        if (c.length == 0) {
            out += s[i++];
            continue;
        }
        i += c.length;
        if (c.code_point < 0x80) {
            out += static_cast<char>(c.code_point >= 'A' && c.code_point <= 'Z' ? c.code_point + 32 : c.code_point);
            continue;
        }
        quorl::append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.code_point), loc))
                                    : c.code_point);
    }
    return out;
}

std::optional<std::int64_t> seconds(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

mode_t process_umask() {
    // umask() cannot be read without setting it; /proc has it read-only.
    static const mode_t mask = [] {
        // Read once, so a later change of the umask goes unnoticed. The value is octal: "0022"
        // gives 18.
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return mask;
}

// Removes everything inside the open directory; never follows a link.
int clear_dir(int dir_fd) {
    // fdopendir takes the descriptor over and closedir closes it, so the caller must not use
    // dir_fd again, whether this succeeds or fails.
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        int e = errno;
        ::close(dir_fd);
        return e;
    }
    // The names are collected before anything is removed, since deleting while readdir runs may
    // disturb what it still returns.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells the two apart.
    errno = 0;
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    for (const auto& n : names) {
        if (err) break;
        // Opening relative to the held directory keeps the walk in place if a parent is renamed
        // meanwhile. O_NOFOLLOW makes a link fail here instead of opening its target.
        int sub = ::openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            err = clear_dir(sub);
            if (!err && ::unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) != 0) err = errno;
        } else if (errno == ENOTDIR || errno == ELOOP) {
            // A file or a link (also one that replaced a directory just now): the entry itself goes.
            if (::unlinkat(dirfd(d), n.c_str(), 0) != 0 && errno != ENOENT) err = errno;
        } else if (errno != ENOENT) {
            err = errno;
        }
    }
    closedir(d);
    return err;
}

}  // namespace

void sort_entries(std::vector<Entry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_utf8(entries[i].name), i);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Directories come first, then lower-cased names; equal keys keep their incoming order. b.txt,
    // the directory Zeta and A.txt become Zeta, A.txt, b.txt.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

nlohmann::ordered_json entries_json(const std::vector<Entry>& entries) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json j;
        j["name"] = e.name;
        j["path"] = e.path;
        j["isDir"] = e.is_dir;
        j["isSymlink"] = e.is_symlink;
        j["size"] = e.size;
        j["modified"] = e.modified ? nlohmann::ordered_json(*e.modified) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

std::string file_name_of(std::string_view path) {
    std::string_view last;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        // Empty parts and "." are passed over, so "a/b/" and "a/b/." both give "b". A path ending
        // in ".." or without a name, such as "/", gives an empty string.
        if (!part.empty() && part != ".") last = part;
        i = j + 1;
    }
    if (last.empty() || last == "..") return "";
    return lossy_utf8(last);
}

nlohmann::ordered_json file_stat_json(const std::string& path, std::optional<std::uint32_t> mode, std::uint64_t size,
                                      std::optional<std::int64_t> modified) {
    // The mask keeps the file type bits of the mode. Without a mode the three type flags are false
    // and permissions is null.
    std::uint32_t type = mode ? (*mode & 0170000) : 0;
    nlohmann::ordered_json j;
    j["path"] = path;
    j["isDir"] = mode && type == 0040000;
    j["isSymlink"] = mode && type == 0120000;
    j["isFile"] = mode && type == 0100000;
    j["size"] = size;
    j["modified"] = modified ? nlohmann::ordered_json(*modified) : nlohmann::ordered_json(nullptr);
    // The whole mode, type bits included: a regular file with 0644 has 0100644, sent as 33188.
    j["permissions"] = mode ? nlohmann::ordered_json(*mode) : nlohmann::ordered_json(nullptr);
    return j;
}

quorl::Result<std::vector<Entry>> local_list_dir(const std::string& path) {
    if (has_nul(path)) return fail("Failed to read directory '{}': {}", path, EINVAL);
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail("Failed to read directory '{}': {}", path, errno);
    std::vector<Entry> out;
    // Keeps the join to one slash: "/" gives "/etc", and "/srv" gives "/srv/a".
    const bool slash = !path.empty() && path.back() == '/';
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            int err = errno;
            closedir(d);
            if (err) return Error("Failed to read entry: " + file_error_text(err));
            break;
        }
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st{};
        // Links are not followed, so a link is listed as itself and a dangling one causes no
        // error. A failure here ends the whole listing, without a partial result.
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            closedir(d);
            return Error(file_error_text(err));
        }
        Entry en;
        en.name = lossy_utf8(n);
        en.path = lossy_utf8(path + (slash || path.empty() ? "" : "/") + std::string(n));
        en.is_dir = S_ISDIR(st.st_mode);
        en.is_symlink = S_ISLNK(st.st_mode);
        en.size = static_cast<std::uint64_t>(st.st_size);
        en.modified = seconds(st);
        out.push_back(std::move(en));
    }
    sort_entries(out);
    return out;
}

quorl::Result<nlohmann::ordered_json> local_stat(const std::string& path) {
    struct stat st{};
    if (has_nul(path)) return fail("Failed to stat '{}': {}", path, EINVAL);
    if (::lstat(path.c_str(), &st) != 0) return fail("Failed to stat '{}': {}", path, errno);
    return file_stat_json(path, st.st_mode, static_cast<std::uint64_t>(st.st_size), seconds(st));
}

quorl::Result<std::string> local_read_file(const std::string& path) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return fail("Failed to read '{}': {}", path, opened.error().err);
    const int fd = *opened;
    struct stat st{};
    std::string out;
    // Only a hint: the file may change size, and files under /proc report 0, so the loop reads to
    // the end regardless.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail("Failed to read '{}': {}", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

quorl::Result<void> local_write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
    // Rewrites an existing file in place, so it stays the same inode, and a link is written
    // through. The 0666, less the umask, applies only to a new file.
    auto opened = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return fail("Failed to write '{}': {}", path, opened.error().err);
    const int fd = *opened;
    if (!write_all(fd, std::span<const std::uint8_t>(data))) {
        int err = errno;
        ::close(fd);
        return fail("Failed to write '{}': {}", path, err);
    }
    // Checked because some file systems report a failed write only at close.
    if (::close(fd) != 0) return fail("Failed to write '{}': {}", path, errno);
    return {};
}

quorl::Result<void> local_create_dir(const std::string& path) {
    if (has_nul(path)) return fail("Failed to create directory '{}': {}", path, EINVAL);
    std::error_code ec;
    // Makes missing parents too; a directory that already exists is no error.
    std::filesystem::create_directories(path, ec);
    if (ec) return fail("Failed to create directory '{}': {}", path, ec.value());
    return {};
}

quorl::Result<void> local_rename(const std::string& from, const std::string& to) {
    // An existing file at the new path is replaced. Between file systems rename fails with EXDEV,
    // and nothing here falls back to a copy.
    int err = has_nul(from) || has_nul(to) ? EINVAL : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    if (err) return Error(fmt::format("Failed to rename '{}' -> '{}': {}", from, to, file_error_text(err)));
    return {};
}

quorl::Result<void> local_delete(const std::string& path, bool recursive) {
    if (has_nul(path)) return fail("Failed to stat '{}': {}", path, EINVAL);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail("Failed to stat '{}': {}", path, errno);
    if (S_ISLNK(st.st_mode)) {
        // The link goes, never what it points to (also a dangling one).
        if (::unlink(path.c_str()) != 0) return fail("Failed to remove file '{}': {}", path, errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail("Failed to remove file '{}': {}", path, errno);
        return {};
    }
    if (recursive) {
        // O_NOFOLLOW refuses a link put in the directory's place after lstat. clear_dir takes the
        // descriptor over and closes it.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail("Failed to remove directory '{}': {}", path, errno);
        if (int err = clear_dir(fd)) return fail("Failed to remove directory '{}': {}", path, err);
    }
    // rmdir refuses a directory that has entries, which is what protects its contents when
    // recursive is false.
    if (::rmdir(path.c_str()) != 0) return fail("Failed to remove directory '{}': {}", path, errno);
    return {};
}

quorl::BasicResult<std::string, OsError> write_target(const std::string& path) {
    if (has_nul(path)) return OsError(EINVAL);
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;  // a new file (the link may dangle)
            return OsError(errno);
        }
        if (!S_ISLNK(st.st_mode)) return at;
        // One byte more than the reported length, so a full buffer means the text may be cut: for
        // length 3 the buffer has 4 bytes, and a result of 4 is read again.
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return OsError(errno);
        if (static_cast<std::size_t>(n) >= link.size()) continue;  // changed meanwhile: read it again
        link.resize(static_cast<std::size_t>(n));
        if (link.empty()) return OsError(ENOENT);
        if (link[0] != '/') {
            // A relative link counts from the directory it is in: /a/x pointing to b/c gives
            // /a/b/c.
            auto slash = at.rfind('/');
            link = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + link;
        }
        at = std::move(link);
    }
    return OsError(ELOOP);
}

quorl::BasicResult<AtomicFile, OsError> AtomicFile::create(const std::string& path) {
    // Links are resolved first, so that the rename replaces the file and not the link to it.
    auto resolved = write_target(path);
    if (!resolved) return std::move(resolved).error();
    const std::string& target = *resolved;
    struct stat old{};
    bool replacing = false;
    if (::stat(target.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return OsError(EISDIR);
        if (!S_ISREG(old.st_mode)) return OsError(kNotRegular);
        replacing = true;
    } else if (errno != ENOENT) {
        return OsError(errno);
    }
    // One generator per thread, as files may be created on several pool threads at once.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Placed beside the target to stay on its file system, where rename can replace it in one
        // step.
        std::string temp = fmt::format("{}.quorl-part-{:016x}", target, rng());
        // O_EXCL fails on an existing name, and a clash draws a new number, for ten tries in all.
        // A replacement starts at 0600, so other users cannot open it before the old mode is set.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        replacing ? 0600 : 0666 & ~process_umask());
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return OsError(errno);
        if (replacing) {
            // The replacement keeps the old file's owner where we may set it
            // (the group of a file we own), then its mode; chown first, as it
            // clears the set-id bits.
            struct stat mine{};
            if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
                ::fchown(fd, old.st_uid, old.st_gid) != 0)
                (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
            if (::fchmod(fd, old.st_mode & 07777) != 0) {
                // No AtomicFile owns the part file yet, so it has to be closed and removed by
                // hand.
                int err = errno;
                ::close(fd);
                ::unlink(temp.c_str());
                return OsError(err);
            }
        }
        return AtomicFile(target, std::move(temp), fd);
    }
    return OsError(EEXIST);
}

// Leaves the moved-from object without a descriptor and marked done, so its destructor neither
// closes nor unlinks what the new one owns.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)), done_(std::exchange(o.done_, true)) {}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temp_.c_str());
}

int AtomicFile::write(const char* data, std::size_t n) {
    // 0 means success to the caller, so a failure that left errno at 0 is reported as EIO.
    return write_all(fd_, std::string_view(data, n)) ? 0 : (errno ? errno : EIO);
}

int AtomicFile::commit() {
    // Given up before close, so the destructor cannot close it a second time even if close fails.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    done_ = true;
    return 0;
}

Source::~Source() {
    if (fd >= 0) ::close(fd);
}

quorl::BasicResult<Source, OsError> open_source(const std::string& path, bool dir_ok) {
    auto fd = open_regular(path, O_RDONLY, 0, dir_ok);
    if (!fd) return std::move(fd).error();
    Source s;
    // Owned from here on, so the early return below closes it through the destructor.
    s.fd = *fd;
    struct stat st{};
    if (::fstat(s.fd, &st) != 0) return OsError(errno);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.is_dir = S_ISDIR(st.st_mode);
    return s;
}

quorl::BasicResult<std::string, OsError> read_chunk(int fd) {
    std::string buf(kLocalChunk, '\0');
    std::size_t got = 0;
    // read may return less than asked, so the loop fills the chunk. A short chunk means the end
    // was reached, and an empty one that nothing was left.
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return OsError(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return buf;
}

}  // namespace quorl::app::files
