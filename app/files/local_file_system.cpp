// The local FileSystem: local_fs's blocking calls, each on the blocking pool.
#include "files/file_system.hpp"

#include <quorl/base/system.hpp>

#include <fmt/format.h>

#include <cerrno>

namespace quorl::app::files {

namespace asio = boost::asio;

namespace {

// Which side of a copy step failed.
struct StepError {
    // err is an errno value; reading selects which of copy_local's two error texts goes before it.
    StepError(bool r, int e) : reading(r), err(e) {}
    // An Error brings no errno along, so it counts as an EIO on the writing side.
    StepError(const quorl::Error&) : err(EIO) {}
    bool reading = false;
    int err = 0;
};
[[maybe_unused]] quorl::Error as_exception(const StepError& e) { return quorl::Error(file_error_text(e.err)); }

// Copies a local file into a new file beside the target, renamed over it at the end.
asio::awaitable<quorl::Result<void>> copy_local(std::shared_ptr<Source> src, const std::string& target,
                                               Progress& progress, const char* read_text, const char* write_text) {
    // target is a reference held by a coroutine, so a caller must await the copy at once, while
    // its own string lives. The lambda takes a copy for the worker thread.
    auto make = [target] { return AtomicFile::create(target); };
    auto made = co_await on_blocking_pool(std::move(make));
    if (!made) co_return Error(write_text + file_error_text(made.error().err));
    // Shared with the steps on the pool. If the copy fails, the last owner's destructor removes
    // the part file and the old target stays as it was.
    auto out = std::make_shared<AtomicFile>(std::move(*made));
    std::uint64_t done = 0;
    for (;;) {
        // One read and one write per trip to the pool, so a long copy gives the thread back
        // between chunks, and progress is sent from the coroutine instead of the worker.
        auto step = [src, out]() -> quorl::BasicResult<std::size_t, StepError> {
            auto chunk = read_chunk(src->fd);
            if (!chunk) return StepError{true, chunk.error().err};
            if (int e = out->write(chunk->data(), chunk->size())) return StepError{false, e};
            return chunk->size();
        };
        auto n = co_await on_blocking_pool(std::move(step));
        if (!n) co_return Error((n.error().reading ? read_text : write_text) + file_error_text(n.error().err));
        // An empty chunk marks the end of the source. An empty file stops here on the first turn
        // and is still committed.
        if (*n == 0) break;
        done += *n;
        progress.tick(done);
    }
    // Only now does the target change: commit closes the part file and renames it.
    auto commit = [out] { return out->commit(); };
    if (int e = co_await on_blocking_pool(std::move(commit))) co_return Error(write_text + file_error_text(e));
    co_return quorl::Result<void>{};
}

// Holds no state of its own. The simple calls move their arguments into a lambda that owns them on
// the worker thread, then pass on the result unchanged.
class LocalFileSystem final : public FileSystem {
public:
    asio::awaitable<quorl::Result<std::vector<Entry>>> list_dir(std::string path) override {
        auto work = [path = std::move(path)] { return local_list_dir(path); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<std::string>> home_dir() override {
        // Answered on the calling thread, without a trip to the blocking pool.
        auto home = user_home();
        if (!home) co_return Error("Could not determine home directory");
        co_return std::move(*home);
    }

    asio::awaitable<quorl::Result<nlohmann::ordered_json>> stat(std::string path) override {
        auto work = [path = std::move(path)] { return local_stat(path); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<std::string>> read_file(std::string path) override {
        auto work = [path = std::move(path)] { return local_read_file(path); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<void>> write_file(std::string path, Bytes data) override {
        auto work = [path = std::move(path), data = std::move(data)] { return local_write_file(path, data); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<void>> create_dir(std::string path) override {
        auto work = [path = std::move(path)] { return local_create_dir(path); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<void>> rename(std::string from, std::string to) override {
        auto work = [from = std::move(from), to = std::move(to)] { return local_rename(from, to); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<void>> remove(std::string path, bool recursive) override {
        auto work = [path = std::move(path), recursive] { return local_delete(path, recursive); };
        co_return co_await on_blocking_pool(std::move(work));
    }

    asio::awaitable<quorl::Result<std::uint64_t>> upload(std::shared_ptr<Source> src, std::string target,
                                                        Progress& progress) override {
        // Both ends are local here, so this is a plain copy; the two texts tell a failing source
        // from a failing target.
        auto r = co_await copy_local(src, target, progress, "Failed to read local file: ", "Local write failed: ");
        if (!r) co_return std::move(r).error();
        // The size measured when the source was opened, so "completed" reports the same number as
        // totalBytes.
        co_return src->size;
    }

    asio::awaitable<quorl::Result<std::uint64_t>> download(std::string from, std::string to,
                                                          Progress& progress) override {
        // Directories may open here, so that one still gets its size and first progress message
        // and then fails as a copy, not as a stat.
        auto open = [path = std::move(from)] { return open_source(path, true); };
        auto opened = co_await on_blocking_pool(std::move(open));
        if (!opened) co_return Error("Stat failed: " + file_error_text(opened.error().err));
        auto src = std::make_shared<Source>(std::move(*opened));
        progress.total = src->size;
        progress.send(0, "transferring");
        if (src->is_dir) co_return Error("Copy failed: " + file_error_text(EISDIR));
        auto r = co_await copy_local(src, to, progress, "Copy failed: ", "Copy failed: ");
        if (!r) co_return std::move(r).error();
        co_return src->size;
    }
};

}  // namespace

std::shared_ptr<FileSystem> local_file_system() { return std::make_shared<LocalFileSystem>(); }

void Progress::send(std::uint64_t done, const char* status) {
    nlohmann::ordered_json j;
    j["bytesTransferred"] = done;
    j["totalBytes"] = total;
    j["fileName"] = name;
    j["status"] = status;
    sink->send_json(j);
    // Each message restarts the 100 ms that tick waits for, the first one included.
    last = std::chrono::steady_clock::now();
}

void Progress::tick(std::uint64_t done) {
    // The count is a running total, so a skipped message loses nothing: a chunk 40 ms after the
    // last message is silent, and one at 120 ms reports both. steady_clock ignores changes of the
    // wall clock.
    if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(100)) send(done, "transferring");
}

}  // namespace quorl::app::files
