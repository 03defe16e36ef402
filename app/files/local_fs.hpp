// The local half of the file commands: blocking calls, run on the blocking
// pool by the commands. Every failure is the command's complete rejection text.
#pragma once

#include <quorl/async/blocking.hpp>
#include <quorl/base/error.hpp>
#include <quorl/base/system.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorl::app::files {

// One directory entry as the browser shows it.
struct Entry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;
};

// Stands in for an errno when a path names a FIFO, socket or device: the
// file commands read and write regular files only.
inline constexpr int kNotRegular = -1;
// The system's text for an errno, or "Not a regular file".
std::string file_error_text(int err);
// A path with a NUL byte never reaches the system: the step's text with EINVAL.
bool has_nul(std::string_view path);

// Directories first, then names lower-cased by the Unicode rules compared
// as bytes; a stable sort, so names equal but for case keep their order.
void sort_entries(std::vector<Entry>& entries);
nlohmann::ordered_json entries_json(const std::vector<Entry>& entries);
// The final component for progress messages: trailing "/" and "." skipped,
// empty for "/", "", "." and a path ending in "..".
std::string file_name_of(std::string_view path);
// FileStat from a mode word, size and time.
nlohmann::ordered_json file_stat_json(const std::string& path, std::optional<std::uint32_t> mode, std::uint64_t size,
                                      std::optional<std::int64_t> modified);

quorl::Result<std::vector<Entry>> local_list_dir(const std::string& path);
quorl::Result<nlohmann::ordered_json> local_stat(const std::string& path);
quorl::Result<std::string> local_read_file(const std::string& path);
quorl::Result<void> local_write_file(const std::string& path, const std::vector<std::uint8_t>& data);
quorl::Result<void> local_create_dir(const std::string& path);
quorl::Result<void> local_rename(const std::string& from, const std::string& to);
// A link at `path` goes as a link; a tree is removed without following any
// link inside it (openat with O_NOFOLLOW at every level).
quorl::Result<void> local_delete(const std::string& path, bool recursive);

struct OsError {
    OsError(int e) : err(e) {}
    // A blocking call that threw (run_blocking's fallback).
    OsError(const quorl::Error&) : err(EIO) {}
    int err = 0;
};
quorl::Error as_exception(const OsError& e);

// Opens a file without ever waiting in open() (O_NONBLOCK: a FIFO without a
// peer would hold a pool thread until one came) and refuses anything but a
// regular file: a directory with EISDIR unless dir_ok, the rest kNotRegular.
// For writing, O_TRUNC is applied only after the check.
quorl::BasicResult<int, OsError> open_regular(const std::string& path, int flags, mode_t mode = 0,
                                               bool dir_ok = false);

// Where a write to `path` lands: a link at the path (a chain of them) is
// followed to the file it names, existing or not, as an in-place write would.
quorl::BasicResult<std::string, OsError> write_target(const std::string& path);

// A file written beside its target and renamed over it at the end, so a
// failed write never leaves a truncated file in the target's place. The
// target is the file a link at the path names (the link stays); a file it
// replaces keeps its mode, and its owner and group where the user may set
// them. A directory is refused (EISDIR), so is any other file that is not a
// regular one (kNotRegular).
class AtomicFile {
public:
    static quorl::BasicResult<AtomicFile, OsError> create(const std::string& target);
    AtomicFile(AtomicFile&& o) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();  // removes the temporary file unless committed
    int write(const char* data, std::size_t n);  // 0 or errno
    int commit();                                 // close, rename over the target; 0 or errno
    const std::string& temp_path() const { return temp_; }

private:
    AtomicFile(std::string target, std::string temp, int fd) : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    std::string target_, temp_;
    int fd_ = -1;
    bool done_ = false;
};

// Bytes per blocking-pool read or write of a transfer.
inline constexpr std::size_t kLocalChunk = 1 << 20;

// An open local source of a transfer: its descriptor and size.
struct Source {
    int fd = -1;
    std::uint64_t size = 0;
    bool is_dir = false;
    Source() = default;
    Source(Source&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size), is_dir(o.is_dir) {}
    Source& operator=(Source&&) = delete;
    ~Source();
};

// A directory is refused, or with dir_ok reported (is_dir) with its size.
quorl::BasicResult<Source, OsError> open_source(const std::string& path, bool dir_ok = false);
// Up to kLocalChunk bytes; empty at the end.
quorl::BasicResult<std::string, OsError> read_chunk(int fd);

// Runs f() on the blocking pool of the calling coroutine's context.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F f) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await quorl::async::run_blocking(quorl::async::blocking_executor(ex), std::move(f));
}

}  // namespace quorl::app::files
