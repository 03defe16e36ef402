// The FileSystem over one SFTP session: requests written by the calling
// coroutine, answered through the session's reader task. Transfers pipeline
// their READ and WRITE requests; the local side of a transfer runs on the
// blocking pool.
#include "files/file_system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <random>

namespace quorl::app::files {

namespace asio = boost::asio;

namespace {

// Together with kDepth, one transfer has at most 32 * 64 KiB = 2 MiB of requests outstanding.
constexpr std::uint32_t kBlock = 64 * 1024;  // bytes per SFTP READ or WRITE
constexpr std::size_t kDepth = 32;           // requests in flight per transfer

std::string sftp_text(std::string_view what, const std::string& path, const SftpError& e) {
    return fmt::format("SFTP {} '{}' failed: {}", what, path, e.message);
}

// Stands in for a server's answer when a path holds a NUL byte, so a local refusal goes through
// the same text formatting as a real failure.
const SftpError kNulPath{sftp::kBadMessage, file_error_text(EINVAL)};
const SftpError kUnexpected{sftp::kBadMessage, "Unexpected packet"};

// Closes without making the caller wait. The coroutine owns the handle and a copy of the session
// pointer, so both outlive the caller. The answer is dropped, so this suits only places where a
// failed close does not change the result.
void close_later(const std::shared_ptr<SftpSession>& s, std::string handle) {
    asio::co_spawn(
        s->executor(), [s, h = std::move(handle)]() -> asio::awaitable<void> { (void)co_await s->close(h); },
        asio::detached);
}

std::optional<std::int64_t> sftp_time(const sftp::Attrs& a) {
    if (!a.mtime) return std::nullopt;
    return static_cast<std::int64_t>(*a.mtime);
}

// Compares the type bits of the mode word: 0040755 & 0170000 is 0040000, a directory. Attributes
// without permissions count as neither directory nor link.
bool attrs_dir(const sftp::Attrs& a) { return a.permissions && (*a.permissions & 0170000) == 0040000; }
bool attrs_link(const sftp::Attrs& a) { return a.permissions && (*a.permissions & 0170000) == 0120000; }

// Writes data at offset with `depth` WRITE requests in flight; every byte is
// acknowledged when it returns.
class PipelinedWriter {
public:
    PipelinedWriter(std::shared_ptr<SftpSession> s, std::string handle) : s_(std::move(s)), handle_(std::move(handle)) {}

    // Cuts data into blocks and sends each without waiting for its answer, except that a full
    // queue first waits for the oldest request. On return up to kDepth requests may still be
    // unanswered; their errors surface in a later write or in flush, so a caller must flush before
    // it takes the data as written. A 1 MiB chunk becomes 16 requests, half the queue.
    asio::awaitable<SftpResult<void>> write(std::string_view data) {
        for (std::size_t at = 0; at < data.size(); at += kBlock) {
            if (in_flight_.size() >= kDepth) {
                auto r = co_await pop();
                if (!r) co_return r;
            }
            auto piece = data.substr(at, kBlock);
            std::vector<std::pair<std::uint8_t, std::string>> one;
            // An SFTP packet starts with a four-byte length and a type byte. substr(5) cuts those
            // five off, as the type goes to send_batch beside the body.
            one.emplace_back(sftp::kWrite, sftp::Writer(0).str(handle_).u64(offset_).str(piece).finish().substr(5));
            // Counts bytes sent, not acknowledged; the two agree once flush has succeeded.
            offset_ += piece.size();
            auto p = co_await s_->send_batch(std::move(one));
            in_flight_.push_back(std::move(p.front()));
        }
        co_return SftpResult<void>{};
    }
    asio::awaitable<SftpResult<void>> flush() {
        while (!in_flight_.empty()) {
            auto r = co_await pop();
            if (!r) co_return r;
        }
        co_return SftpResult<void>{};
    }
    std::uint64_t offset() const { return offset_; }

private:
    // Waits for the oldest request. It leaves the queue before the wait, so a failed one is not
    // waited for twice. The queue must not be empty, which both callers check.
    asio::awaitable<SftpResult<void>> pop() {
        auto p = std::move(in_flight_.front());
        in_flight_.pop_front();
        co_return sftp_expect_ok(co_await s_->wait(std::move(p)));
    }
    std::shared_ptr<SftpSession> s_;
    std::string handle_;
    std::uint64_t offset_ = 0;
    std::deque<std::shared_ptr<SftpSession::Pending>> in_flight_;
};

// Asks for UINT64_MAX bytes and stops at the first empty block, so the length comes from where the
// stream ends and not from a stat. The whole content is held in memory.
asio::awaitable<SftpResult<std::string>> read_whole(std::shared_ptr<SftpSession> s, const std::string& path) {
    auto h = co_await s->open(path, sftp::kFxRead);
    if (!h) co_return std::move(h).error();
    std::string out;
    SftpReadStream rs(s, *h, 0, UINT64_MAX, kBlock, kDepth);
    for (;;) {
        auto b = co_await rs.next();
        if (!b) {
            close_later(s, *h);
            co_return std::move(b).error();
        }
        if (b->empty()) break;
        out += *b;
    }
    close_later(s, *h);
    co_return out;
}

// Writes to the path itself, which the open truncates, with no temporary file as in upload. The
// flush collects the outstanding answers and is skipped if a write has already failed.
asio::awaitable<SftpResult<void>> write_whole(std::shared_ptr<SftpSession> s, const std::string& path,
                                              std::string_view data) {
    auto h = co_await s->open(path, sftp::kFxWrite | sftp::kFxCreat | sftp::kFxTrunc);
    if (!h) co_return std::move(h).error();
    PipelinedWriter w(s, *h);
    auto r = co_await w.write(data);
    if (r) r = co_await w.flush();
    close_later(s, *h);
    co_return r;
}

// Depth first, listing read whole before anything goes; the first failure ends it.
asio::awaitable<quorl::Result<void>> delete_recursive(std::shared_ptr<SftpSession> s, std::string dir) {
    auto names = co_await s->read_dir(dir);
    if (!names) co_return Error(sftp_text("readdir", dir, names.error()));
    for (const auto& n : *names) {
        if (n.filename == "." || n.filename == "..") continue;
        // A name that could address something outside this directory is refused.
        if (n.filename.empty() || n.filename.find('/') != std::string::npos || has_nul(n.filename))
            co_return Error(sftp_text("readdir", dir, kUnexpected));
        std::string child = dir + "/" + n.filename;
        bool descend = attrs_dir(n.attrs);
        if (descend) {
            // Confirmed on the entry itself: a server reporting a link's target never leads us through it.
            auto own = co_await s->lstat(child);
            if (!own) co_return Error(sftp_text("stat", child, own.error()));
            descend = attrs_dir(*own);
        }
        // Links, plain files and entries without permissions take the else branch, so a link is
        // removed and its target is left alone.
        if (descend) {
            auto r = co_await delete_recursive(s, child);
            if (!r) co_return r;
        } else {
            auto r = co_await s->remove(child);
            if (!r) co_return Error(sftp_text("remove", child, r.error()));
        }
    }
    // Comes last because rmdir needs an empty directory; it fails if something was added after the
    // listing was read.
    auto r = co_await s->rmdir(dir);
    if (!r) co_return Error(sftp_text("rmdir", dir, r.error()));
    co_return quorl::Result<void>{};
}

// The name stays in the target's directory, so the later rename does not move the file elsewhere:
// /srv/a.txt becomes /srv/a.txt.quorl-part- followed by 16 hex digits. The generator is per
// thread, so threads share no state and need no lock.
std::string temp_remote_name(const std::string& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}.quorl-part-{:016x}", target, rng());
}

// Where an upload lands: a link at the path (a chain of them) is followed to
// the file it names, as an in-place write would, with that file's attributes
// when it exists.
struct RemoteTarget {
    std::string path;
    std::optional<sftp::Attrs> existing;
};

// Walks the chain with lstat, one link per round, until it meets something that is not a link or a
// path that does not exist. A missing end is a valid result without attributes, since the upload
// will create the file. After 40 links it gives up with the ELOOP text, which also ends a cycle.
asio::awaitable<SftpResult<RemoteTarget>> remote_write_target(std::shared_ptr<SftpSession> s, std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        auto st = co_await s->lstat(path);
        if (!st && st.error().code == sftp::kNoSuchFile) co_return RemoteTarget{path, std::nullopt};
        if (!st) co_return std::move(st).error();
        if (!attrs_link(*st)) co_return RemoteTarget{path, *st};
        auto link = co_await s->readlink(path);
        if (!link) co_return std::move(link).error();
        if (link->empty() || has_nul(*link)) co_return kUnexpected;
        // A relative link counts from the link's own directory: data/x read at /srv/a/link becomes
        // /srv/a/data/x. Any ../ parts are left for the server to resolve.
        if ((*link)[0] != '/') {
            auto slash = path.rfind('/');
            *link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + *link;
        }
        path = std::move(*link);
    }
    co_return SftpError{sftp::kFailure, file_error_text(ELOOP)};
}

// The new file takes the old one's owner where the server lets us set it
// (before the mode: a change of owner clears the set-id bits), then its mode.
asio::awaitable<SftpResult<void>> keep_attributes(std::shared_ptr<SftpSession> s, const std::string& temp,
                                                  const sftp::Attrs& old) {
    if (old.uid && old.gid) {
        auto mine = co_await s->lstat(temp);
        if (mine && (mine->uid != old.uid || mine->gid != old.gid)) {
            // SFTP carries uid and gid as a pair, so both are set even when only one differs.
            sftp::Attrs owner;
            owner.uid = old.uid;
            owner.gid = old.gid;
            (void)co_await s->setstat(temp, owner);
        }
    }
    if (!old.permissions) co_return SftpResult<void>{};
    sftp::Attrs mode;
    // Drops the file type and keeps the permission and set-id bits: 0100644 & 07777 is 0644.
    mode.permissions = *old.permissions & 07777;
    co_return co_await s->setstat(temp, mode);
}

class SftpFileSystem final : public FileSystem {
public:
    explicit SftpFileSystem(std::shared_ptr<SftpSession> s) : s_(std::move(s)) {}

    asio::awaitable<quorl::Result<std::vector<Entry>>> list_dir(std::string path) override {
        if (has_nul(path)) co_return Error(sftp_text("readdir", path, kNulPath));
        auto names = co_await s_->read_dir(path);
        if (!names) co_return Error(sftp_text("readdir", path, names.error()));
        std::vector<Entry> out;
        // Avoids a doubled slash: /srv gives /srv/a, and / gives /a.
        const bool slash = !path.empty() && path.back() == '/';
        for (auto& n : *names) {
            if (n.filename == "." || n.filename == "..") continue;
            Entry e;
            e.name = n.filename;
            e.path = path + (slash ? "" : "/") + n.filename;
            std::uint32_t type = n.attrs.permissions ? (*n.attrs.permissions & 0170000) : 0;
            e.is_dir = n.attrs.permissions && type == 0040000;
            e.is_symlink = n.attrs.permissions && type == 0120000;
            e.size = n.attrs.size.value_or(0);
            e.modified = sftp_time(n.attrs);
            out.push_back(std::move(e));
        }
        sort_entries(out);
        // Names from the server are shown as text; bytes that are not UTF-8 become U+FFFD.
        for (auto& e : out) {
            e.name = lossy_utf8(e.name);
            e.path = lossy_utf8(e.path);
        }
        co_return out;
    }

    asio::awaitable<quorl::Result<std::string>> home_dir() override {
        auto p = co_await s_->realpath(".");
        if (!p) co_return Error("SFTP canonicalize failed: " + p.error().message);
        co_return std::move(*p);
    }

    // Uses lstat, so a link is described as a link and not as the file it names.
    asio::awaitable<quorl::Result<nlohmann::ordered_json>> stat(std::string path) override {
        if (has_nul(path)) co_return Error(sftp_text("stat", path, kNulPath));
        auto st = co_await s_->lstat(path);
        if (!st) co_return Error(sftp_text("stat", path, st.error()));
        co_return file_stat_json(path, st->permissions, st->size.value_or(0), sftp_time(*st));
    }

    asio::awaitable<quorl::Result<std::string>> read_file(std::string path) override {
        if (has_nul(path)) co_return Error(sftp_text("read", path, kNulPath));
        auto r = co_await read_whole(s_, path);
        if (!r) co_return Error(sftp_text("read", path, r.error()));
        co_return std::move(*r);
    }

    asio::awaitable<quorl::Result<void>> write_file(std::string path, Bytes data) override {
        if (has_nul(path)) co_return Error(sftp_text("write", path, kNulPath));
        auto r = co_await write_whole(s_, path,
                                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!r) co_return Error(sftp_text("write", path, r.error()));
        co_return quorl::Result<void>{};
    }

    asio::awaitable<quorl::Result<void>> create_dir(std::string path) override {
        if (has_nul(path)) co_return Error(sftp_text("mkdir", path, kNulPath));
        auto r = co_await s_->mkdir(path);
        if (!r) co_return Error(sftp_text("mkdir", path, r.error()));
        co_return quorl::Result<void>{};
    }

    asio::awaitable<quorl::Result<void>> rename(std::string from, std::string to) override {
        // No co_await inside a conditional expression: g++ 12 frees its temporaries twice.
        SftpResult<void> r(kNulPath);
        // r already holds the NUL error, so a bad path skips the request and falls into the same
        // failure text.
        if (!has_nul(from) && !has_nul(to)) r = co_await s_->rename(from, to);
        if (!r) co_return Error(fmt::format("SFTP rename '{}' -> '{}' failed: {}", from, to, r.error().message));
        co_return quorl::Result<void>{};
    }

    asio::awaitable<quorl::Result<void>> remove(std::string path, bool recursive) override {
        if (has_nul(path)) co_return Error(sftp_text("stat", path, kNulPath));
        // A link goes as a link (also a dangling one), whatever `recursive` says.
        auto own = co_await s_->lstat(path);
        if (own && attrs_link(*own)) {
            auto r = co_await s_->remove(path);
            if (!r) co_return Error(sftp_text("remove", path, r.error()));
            co_return quorl::Result<void>{};
        }
        // A failed lstat is not reported on its own: stat asks again, and its error is the one
        // returned.
        auto st = co_await s_->stat(path);
        if (!st) co_return Error(sftp_text("stat", path, st.error()));
        if (attrs_dir(*st)) {
            if (recursive) co_return co_await delete_recursive(s_, path);
            auto r = co_await s_->rmdir(path);
            if (!r) co_return Error(sftp_text("rmdir", path, r.error()));
            co_return quorl::Result<void>{};
        }
        auto r = co_await s_->remove(path);
        if (!r) co_return Error(sftp_text("remove", path, r.error()));
        co_return quorl::Result<void>{};
    }

    // Copies src to target in chunks. With posix-rename the order is: resolve the target, write a
    // temporary file beside it, flush, close, carry over the attributes, rename. The rename comes
    // last, so the target is replaced only by content the server has acknowledged. Without the
    // extension the target itself is truncated and written in place. Returns the number of bytes
    // written.
    asio::awaitable<quorl::Result<std::uint64_t>> upload(std::shared_ptr<Source> src, std::string target,
                                                        Progress& progress) override {
        auto& s = s_;
        if (!target.empty() && target[0] == '~') {
            // The session's start directory stands for the tilde: with /home/u, ~/docs/a becomes
            // /home/u/docs/a. This comes before link resolution, which needs the real path.
            auto home = co_await s->realpath(".");
            if (!home) co_return Error("SFTP canonicalize failed: " + home.error().message);
            target = *home + target.substr(1);
        }
        if (has_nul(target)) co_return Error("SFTP write failed: " + kNulPath.message);
        // With posix-rename the old file stays whole until the new one is complete.
        const bool atomic = s->has_extension("posix-rename@openssh.com");
        std::optional<sftp::Attrs> replaced;
        if (atomic) {
            auto resolved = co_await remote_write_target(s, target);
            if (!resolved) co_return Error("SFTP write failed: " + resolved.error().message);
            target = std::move(resolved->path);
            replaced = std::move(resolved->existing);
        }
        const std::string written = atomic ? temp_remote_name(target) : target;
        auto h = co_await s->open(written, sftp::kFxWrite | sftp::kFxCreat | sftp::kFxTrunc);
        if (!h) co_return Error("SFTP write failed: " + h.error().message);
        PipelinedWriter w(s, *h);
        std::optional<Error> failed;
        for (;;) {
            // The lambda holds src, so the descriptor stays open while the pool thread reads from
            // it.
            auto step = [src] { return read_chunk(src->fd); };
            auto chunk = co_await on_blocking_pool(std::move(step));
            if (!chunk) {
                failed = Error("Failed to read local file: " + file_error_text(chunk.error().err));
                break;
            }
            // An empty chunk is the end of the source, so an empty source still yields an empty
            // file.
            if (chunk->empty()) break;
            auto r = co_await w.write(*chunk);
            if (!r) {
                failed = Error("SFTP write failed: " + r.error().message);
                break;
            }
            progress.tick(w.offset());
        }
        if (!failed) {
            auto r = co_await w.flush();
            if (!r) failed = Error("SFTP write failed: " + r.error().message);
        }
        // Shared exit for read, write and flush failures. The result of the removal is ignored, so
        // the caller gets the first error. In the in-place case nothing is removed, because
        // written is then the target itself.
        if (failed) {
            close_later(s, *h);
            if (atomic) {
                auto gone = co_await s->remove(written);
                (void)gone;
            }
            co_return std::move(*failed);
        }
        // Waited for, unlike in the failure path: a server may report a write error only at close,
        // and the rename must not follow one.
        auto closed = co_await s->close(*h);
        if (!closed) co_return Error("SFTP write failed: " + closed.error().message);
        // Done on the temporary file, so the new content does not appear at the target with a
        // different mode first. A target that did not exist has nothing to carry over.
        if (atomic && replaced) {
            auto kept = co_await keep_attributes(s, written, *replaced);
            if (!kept) {
                (void)co_await s->remove(written);
                co_return Error("SFTP write failed: " + kept.error().message);
            }
        }
        if (atomic) {
            auto moved = co_await s->posix_rename(written, target);
            if (!moved) {
                (void)co_await s->remove(written);
                co_return Error("SFTP write failed: " + moved.error().message);
            }
        }
        co_return w.offset();
    }

    // Streams the remote file into a temporary local one and commits it last. The remote stat and
    // open come first, so a missing or unreadable source fails before anything local is created.
    // stat follows links, so the total is the size of the file that will be read.
    asio::awaitable<quorl::Result<std::uint64_t>> download(std::string from, std::string to,
                                                          Progress& progress) override {
        auto& s = s_;
        if (has_nul(from)) co_return Error("SFTP stat failed: " + kNulPath.message);
        auto st = co_await s->stat(from);
        if (!st) co_return Error("SFTP stat failed: " + st.error().message);
        progress.total = st->size.value_or(0);
        progress.send(0, "transferring");
        auto h = co_await s->open(from, sftp::kFxRead);
        if (!h) co_return Error("SFTP read failed: " + h.error().message);
        // The target is written beside `to` and renamed over it only when complete.
        auto make = [target = std::move(to)] { return AtomicFile::create(target); };
        auto made = co_await on_blocking_pool(std::move(make));
        if (!made) {
            close_later(s, *h);
            co_return Error("Local write failed: " + file_error_text(made.error().err));
        }
        // Shared with the pool lambdas, so a write in progress keeps the file object alive by
        // itself.
        auto out = std::make_shared<AtomicFile>(std::move(*made));
        SftpReadStream rs(s, *h, 0, UINT64_MAX, kBlock, kDepth);
        std::uint64_t done = 0;
        std::string pending;
        std::optional<Error> failed;
        for (;;) {
            auto b = co_await rs.next();
            if (!b) {
                failed = Error("SFTP read failed: " + b.error().message);
                break;
            }
            const bool end = b->empty();
            pending += *b;
            // Network blocks are gathered so that the disk sees about one write per kLocalChunk:
            // 16 full blocks of 64 KiB make 1 MiB. The empty block that marks the end sends
            // whatever is left, and an empty file causes no write.
            if (pending.size() >= kLocalChunk || (end && !pending.empty())) {
                auto step = [out, data = std::move(pending)] { return out->write(data.data(), data.size()); };
                pending.clear();
                if (int e = co_await on_blocking_pool(std::move(step))) {
                    failed = Error("Local write failed: " + file_error_text(e));
                    break;
                }
            }
            // Counts bytes received, some of which may still wait in pending.
            done += b->size();
            if (end) break;
            progress.tick(done);
        }
        close_later(s, *h);
        if (failed) {
            auto drop = [out]() mutable { out.reset(); };
            co_await on_blocking_pool(std::move(drop));
            co_return std::move(*failed);
        }
        // Up to here the file at the target path is untouched. commit renames the temporary file
        // over it and yields 0 or an errno, so the count is returned only once the new file is in
        // place.
        auto commit = [out] { return out->commit(); };
        if (int e = co_await on_blocking_pool(std::move(commit)))
            co_return Error("Local write failed: " + file_error_text(e));
        co_return done;
    }

private:
    std::shared_ptr<SftpSession> s_;
};

}  // namespace

std::shared_ptr<FileSystem> sftp_file_system(std::shared_ptr<SftpSession> session) {
    return std::make_shared<SftpFileSystem>(std::move(session));
}

}  // namespace quorl::app::files
