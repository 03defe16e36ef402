#include "file_commands.hpp"

#include "dispatcher.hpp"
#include "local_fs.hpp"
#include "remote_session_manager.hpp"
#include "sftp_cache.hpp"
#include "sftp_session.hpp"

#include <quorl/async/blocking.hpp>
#include <quorl/async/one_shot.hpp>
#include <quorl/base/system.hpp>
#include <quorl/base/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl::app {

namespace asio = boost::asio;
using namespace files;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kBlock = 64 * 1024;  // bytes per SFTP READ or WRITE
constexpr std::size_t kDepth = 32;           // requests in flight per transfer
constexpr std::size_t kLocalChunk = 1 << 20;  // bytes per blocking-pool read or write

struct HostArgs {
    std::optional<std::string> host_id, hostname;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username, auth_method, key_path, password;
    bool remote() const { return host_id && !host_id->empty(); }
};

HostArgs host_args(ArgReader& r) {
    HostArgs h;
    h.host_id = r.optional<std::string>("hostId");
    h.hostname = r.optional<std::string>("hostname");
    h.port = r.optional<std::uint16_t>("port");
    h.username = r.optional<std::string>("username");
    h.auth_method = r.optional<std::string>("authMethod");
    h.key_path = r.optional<std::string>("keyPath");
    h.password = r.optional<std::string>("password");
    return h;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The SSH configuration of the file commands' host parameters (absent
// hostname and username are empty, absent authMethod is "agent").
quorl::Result<SshConfig> file_ssh_config(const HostArgs& h) {
    SshConfig c;
    c.host = h.hostname.value_or("");
    c.user = h.username.value_or("");
    c.port = h.port.value_or(22);
    const std::string method = h.auth_method.value_or("agent");
    const std::string home = user_home().value_or("");
    if (method == "agent") {
        c.auth.method = SshAuth::Agent{};
    } else if (method == "key") {
        std::filesystem::path path;
        if (!h.key_path || blank(*h.key_path)) path = std::filesystem::path(home) / ".ssh" / "id_ed25519";
        else if (h.key_path->rfind("~/", 0) == 0) path = std::filesystem::path(home) / h.key_path->substr(2);
        else if (*h.key_path == "~") path = home;
        else path = *h.key_path;
        SshAuth::Key key{path, std::nullopt};
        if (h.password) key.passphrase = Secret(*h.password);
        c.auth.method = std::move(key);
    } else if (method == "password") {
        c.auth.method = SshAuth::Password{Secret(h.password.value_or(""))};
    } else {
        return Error("Invalid auth method");
    }
    return c;
}

// The remote sessions' slot of the last registration (one per process).
ServiceSlotRef<RemoteSessionManager>& remote_slot() {
    static ServiceSlotRef<RemoteSessionManager> slot;
    return slot;
}

asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> get_sftp(CommandContext&, const HostArgs& h) {
    auto config = file_ssh_config(h);
    if (!config) co_return std::move(config).error();
    auto manager = remote_slot() ? remote_slot()->get() : nullptr;
    if (!manager) co_return Error("SFTP connection failed: remote hosts are not available");
    co_return co_await get_or_open_sftp(*manager, *h.host_id, std::move(*config));
}

template <class F>
auto blocking(CommandContext& ctx, F f) {
    return quorl::async::run_blocking(quorl::async::blocking_executor(ctx.executor), std::move(f));
}

std::string sftp_text(std::string_view what, const std::string& path, const SftpError& e) {
    return fmt::format("SFTP {} '{}' failed: {}", what, path, e.message);
}

const SftpError kNulPath{sftp::kBadMessage, file_error_text(EINVAL)};

void close_later(const std::shared_ptr<SftpSession>& s, std::string handle) {
    asio::co_spawn(
        s->executor(), [s, h = std::move(handle)]() -> asio::awaitable<void> { (void)co_await s->close(h); },
        asio::detached);
}

std::optional<std::int64_t> sftp_time(const sftp::Attrs& a) {
    if (!a.mtime) return std::nullopt;
    return static_cast<std::int64_t>(*a.mtime);
}

// Progress of one transfer: "transferring" first, at most ten more a second
// while bytes move, "completed" last.
struct Progress {
    std::shared_ptr<ChannelSink> sink;
    std::string name;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last{};

    void send(std::uint64_t done, const char* status) {
        ojson j;
        j["bytesTransferred"] = done;
        j["totalBytes"] = total;
        j["fileName"] = name;
        j["status"] = status;
        sink->send_json(j);
        last = std::chrono::steady_clock::now();
    }
    void tick(std::uint64_t done) {
        if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(100)) send(done, "transferring");
    }
};

// Writes data at offset with `depth` WRITE requests in flight; every byte is
// acknowledged when it returns.
class PipelinedWriter {
public:
    PipelinedWriter(std::shared_ptr<SftpSession> s, std::string handle) : s_(std::move(s)), handle_(std::move(handle)) {}

    asio::awaitable<SftpResult<void>> write(std::string_view data) {
        for (std::size_t at = 0; at < data.size(); at += kBlock) {
            if (in_flight_.size() >= kDepth) {
                auto r = co_await pop();
                if (!r) co_return r;
            }
            auto piece = data.substr(at, kBlock);
            std::vector<std::pair<std::uint8_t, std::string>> one;
            one.emplace_back(sftp::kWrite, sftp::Writer(0).str(handle_).u64(offset_).str(piece).finish().substr(5));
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

// ---- listing, home, stat --------------------------------------------------------------

struct PathArgs {
    HostArgs host;
    std::string path;
};
PathArgs path_args(ArgReader& r) {
    PathArgs a;
    a.host = host_args(r);
    a.path = r.required<std::string>("path");
    return a;
}

asio::awaitable<CommandOutcome> list_dir(CommandContext& ctx, PathArgs a) {
    if (!a.host.remote()) {
        auto work = [path = a.path] { return local_list_dir(path); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return ordered_result(entries_json(*r));
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    if (has_nul(a.path)) co_return Error(sftp_text("readdir", a.path, kNulPath));
    auto names = co_await (*s)->read_dir(a.path);
    if (!names) co_return Error(sftp_text("readdir", a.path, names.error()));
    std::vector<Entry> out;
    const bool slash = !a.path.empty() && a.path.back() == '/';
    for (auto& n : *names) {
        if (n.filename == "." || n.filename == "..") continue;
        Entry e;
        e.name = n.filename;
        e.path = a.path + (slash ? "" : "/") + n.filename;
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
    co_return ordered_result(entries_json(out));
}

asio::awaitable<CommandOutcome> home_dir(CommandContext& ctx, HostArgs h) {
    if (!h.remote()) {
        auto home = user_home();
        if (!home) co_return Error("Could not determine home directory");
        co_return json(lossy_utf8(*home));
    }
    auto s = co_await get_sftp(ctx, h);
    if (!s) co_return std::move(s).error();
    auto p = co_await (*s)->realpath(".");
    if (!p) co_return Error("SFTP canonicalize failed: " + p.error().message);
    co_return json(lossy_utf8(*p));
}

asio::awaitable<CommandOutcome> stat_path(CommandContext& ctx, PathArgs a) {
    if (!a.host.remote()) {
        auto work = [path = a.path] { return local_stat(path); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return ordered_result(*r);
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    if (has_nul(a.path)) co_return Error(sftp_text("stat", a.path, kNulPath));
    auto st = co_await (*s)->lstat(a.path);
    if (!st) co_return Error(sftp_text("stat", a.path, st.error()));
    co_return ordered_result(file_stat_json(a.path, st->permissions, st->size.value_or(0), sftp_time(*st)));
}

// ---- read, write, mkdir, rename -------------------------------------------------------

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

asio::awaitable<CommandOutcome> read_file(CommandContext& ctx, PathArgs a) {
    if (!a.host.remote()) {
        auto work = [path = a.path] { return local_read_file(path); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return bytes_result(*r);
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    if (has_nul(a.path)) co_return Error(sftp_text("read", a.path, kNulPath));
    auto r = co_await read_whole(*s, a.path);
    if (!r) co_return Error(sftp_text("read", a.path, r.error()));
    co_return bytes_result(*r);
}

struct WriteArgs {
    HostArgs host;
    std::string path;
    Bytes data;
};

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

asio::awaitable<CommandOutcome> write_file(CommandContext& ctx, WriteArgs a) {
    if (!a.host.remote()) {
        auto work = [path = a.path, data = std::move(a.data)] { return local_write_file(path, data); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return json(nullptr);
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    if (has_nul(a.path)) co_return Error(sftp_text("write", a.path, kNulPath));
    auto r = co_await write_whole(*s, a.path,
                                  std::string_view(reinterpret_cast<const char*>(a.data.data()), a.data.size()));
    if (!r) co_return Error(sftp_text("write", a.path, r.error()));
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> create_dir(CommandContext& ctx, PathArgs a) {
    if (!a.host.remote()) {
        auto work = [path = a.path] { return local_create_dir(path); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return json(nullptr);
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    if (has_nul(a.path)) co_return Error(sftp_text("mkdir", a.path, kNulPath));
    auto r = co_await (*s)->mkdir(a.path);
    if (!r) co_return Error(sftp_text("mkdir", a.path, r.error()));
    co_return json(nullptr);
}

struct RenameArgs {
    HostArgs host;
    std::string from, to;
};

asio::awaitable<CommandOutcome> rename_path(CommandContext& ctx, RenameArgs a) {
    if (!a.host.remote()) {
        auto work = [from = a.from, to = a.to] { return local_rename(from, to); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return json(nullptr);
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    // No co_await inside a conditional expression: g++ 12 frees its temporaries twice.
    SftpResult<void> r(kNulPath);
    if (!has_nul(a.from) && !has_nul(a.to)) r = co_await (*s)->rename(a.from, a.to);
    if (!r) co_return Error(fmt::format("SFTP rename '{}' -> '{}' failed: {}", a.from, a.to, r.error().message));
    co_return json(nullptr);
}

// ---- delete ---------------------------------------------------------------------------

bool attrs_dir(const sftp::Attrs& a) { return a.permissions && (*a.permissions & 0170000) == 0040000; }
bool attrs_link(const sftp::Attrs& a) { return a.permissions && (*a.permissions & 0170000) == 0120000; }

// Depth first, listing read whole before anything goes; the first failure ends it.
asio::awaitable<quorl::Result<void>> remote_delete_recursive(std::shared_ptr<SftpSession> s, std::string dir) {
    auto names = co_await s->read_dir(dir);
    if (!names) co_return Error(sftp_text("readdir", dir, names.error()));
    for (const auto& n : *names) {
        if (n.filename == "." || n.filename == "..") continue;
        // A name that could address something outside this directory is refused.
        if (n.filename.empty() || n.filename.find('/') != std::string::npos || has_nul(n.filename))
            co_return Error(sftp_text("readdir", dir, SftpError{sftp::kBadMessage, "Unexpected packet"}));
        std::string child = dir + "/" + n.filename;
        bool descend = attrs_dir(n.attrs);
        if (descend) {
            // Confirmed on the entry itself: a server reporting a link's target never leads us through it.
            auto own = co_await s->lstat(child);
            if (!own) co_return Error(sftp_text("stat", child, own.error()));
            descend = attrs_dir(*own);
        }
        if (descend) {
            auto r = co_await remote_delete_recursive(s, child);
            if (!r) co_return r;
        } else {
            auto r = co_await s->remove(child);
            if (!r) co_return Error(sftp_text("remove", child, r.error()));
        }
    }
    auto r = co_await s->rmdir(dir);
    if (!r) co_return Error(sftp_text("rmdir", dir, r.error()));
    co_return quorl::Result<void>{};
}

struct DeleteArgs {
    HostArgs host;
    std::string path;
    bool recursive = false;
};

asio::awaitable<CommandOutcome> delete_path(CommandContext& ctx, DeleteArgs a) {
    if (!a.host.remote()) {
        auto work = [path = a.path, rec = a.recursive] { return local_delete(path, rec); };
        auto r = co_await blocking(ctx, std::move(work));
        if (!r) co_return std::move(r).error();
        co_return json(nullptr);
    }
    auto s = co_await get_sftp(ctx, a.host);
    if (!s) co_return std::move(s).error();
    if (has_nul(a.path)) co_return Error(sftp_text("stat", a.path, kNulPath));
    // A link goes as a link (also a dangling one), whatever `recursive` says.
    auto own = co_await (*s)->lstat(a.path);
    if (own && attrs_link(*own)) {
        auto r = co_await (*s)->remove(a.path);
        if (!r) co_return Error(sftp_text("remove", a.path, r.error()));
        co_return json(nullptr);
    }
    auto st = co_await (*s)->stat(a.path);
    if (!st) co_return Error(sftp_text("stat", a.path, st.error()));
    if (attrs_dir(*st)) {
        if (a.recursive) {
            auto r = co_await remote_delete_recursive(*s, a.path);
            if (!r) co_return std::move(r).error();
        } else {
            auto r = co_await (*s)->rmdir(a.path);
            if (!r) co_return Error(sftp_text("rmdir", a.path, r.error()));
        }
        co_return json(nullptr);
    }
    auto r = co_await (*s)->remove(a.path);
    if (!r) co_return Error(sftp_text("remove", a.path, r.error()));
    co_return json(nullptr);
}

// ---- transfers ------------------------------------------------------------------------

struct TransferArgs {
    HostArgs host;
    std::string local_path, remote_path;
    std::shared_ptr<ChannelSink> progress;
};

// The source's key comes first: localPath for an upload, remotePath for a download.
template <bool Upload>
TransferArgs transfer_args(ArgReader& r) {
    TransferArgs a;
    a.host = host_args(r);
    std::string first = r.required<std::string>(Upload ? "localPath" : "remotePath");
    std::string second = r.required<std::string>(Upload ? "remotePath" : "localPath");
    a.local_path = Upload ? std::move(first) : std::move(second);
    a.remote_path = Upload ? std::move(second) : std::move(first);
    a.progress = r.channel("onProgress");
    return a;
}

// An open local source: its descriptor and size.
struct Source {
    int fd = -1;
    std::uint64_t size = 0;
    bool is_dir = false;
    Source() = default;
    Source(Source&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size), is_dir(o.is_dir) {}
    ~Source() {
        if (fd >= 0) ::close(fd);
    }
};

// A directory is refused, or with dir_ok reported (is_dir) with its size.
quorl::BasicResult<Source, OsError> open_source(const std::string& path, bool dir_ok = false) {
    auto fd = open_regular(path, O_RDONLY, 0, dir_ok);
    if (!fd) return std::move(fd).error();
    Source s;
    s.fd = *fd;
    struct stat st{};
    if (::fstat(s.fd, &st) != 0) return OsError(errno);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.is_dir = S_ISDIR(st.st_mode);
    return s;
}

// Up to kLocalChunk bytes; empty at the end.
quorl::BasicResult<std::string, OsError> read_chunk(int fd) {
    std::string buf(kLocalChunk, '\0');
    std::size_t got = 0;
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

// Which side of a copy step failed.
struct StepError {
    StepError(bool r, int e) : reading(r), err(e) {}
    StepError(const quorl::Error&) : err(EIO) {}
    bool reading = false;
    int err = 0;
};
quorl::Error as_exception(const StepError& e) { return quorl::Error(file_error_text(e.err)); }

// Copies a local file into a new file beside the target, renamed over it at the end.
asio::awaitable<quorl::Result<void>> copy_local(CommandContext& ctx, std::shared_ptr<Source> src,
                                               const std::string& target, Progress& progress,
                                               const char* read_text, const char* write_text) {
    auto make = [target] { return AtomicFile::create(target); };
    auto made = co_await blocking(ctx, std::move(make));
    if (!made) co_return Error(write_text + file_error_text(made.error().err));
    auto out = std::make_shared<AtomicFile>(std::move(*made));
    std::uint64_t done = 0;
    for (;;) {
        auto step = [src, out]() -> quorl::BasicResult<std::size_t, StepError> {
            auto chunk = read_chunk(src->fd);
            if (!chunk) return StepError{true, chunk.error().err};
            if (int e = out->write(chunk->data(), chunk->size())) return StepError{false, e};
            return chunk->size();
        };
        auto n = co_await blocking(ctx, std::move(step));
        if (!n) co_return Error((n.error().reading ? read_text : write_text) + file_error_text(n.error().err));
        if (*n == 0) break;
        done += *n;
        progress.tick(done);
    }
    auto commit = [out] { return out->commit(); };
    if (int e = co_await blocking(ctx, std::move(commit))) co_return Error(write_text + file_error_text(e));
    co_return quorl::Result<void>{};
}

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

asio::awaitable<SftpResult<RemoteTarget>> remote_write_target(std::shared_ptr<SftpSession> s, std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        auto st = co_await s->lstat(path);
        if (!st && st.error().code == sftp::kNoSuchFile) co_return RemoteTarget{path, std::nullopt};
        if (!st) co_return std::move(st).error();
        if (!attrs_link(*st)) co_return RemoteTarget{path, *st};
        auto link = co_await s->readlink(path);
        if (!link) co_return std::move(link).error();
        if (link->empty() || has_nul(*link)) co_return SftpError{sftp::kBadMessage, "Unexpected packet"};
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
            sftp::Attrs owner;
            owner.uid = old.uid;
            owner.gid = old.gid;
            (void)co_await s->setstat(temp, owner);
        }
    }
    if (!old.permissions) co_return SftpResult<void>{};
    sftp::Attrs mode;
    mode.permissions = *old.permissions & 07777;
    co_return co_await s->setstat(temp, mode);
}

asio::awaitable<CommandOutcome> upload(CommandContext& ctx, TransferArgs a) {
    Progress progress{a.progress, file_name_of(a.local_path)};
    auto open = [path = a.local_path] { return open_source(path); };
    auto opened = co_await blocking(ctx, std::move(open));
    if (!opened) co_return Error("Failed to read local file: " + file_error_text(opened.error().err));
    auto src = std::make_shared<Source>(std::move(*opened));
    progress.total = src->size;
    progress.send(0, "transferring");

    if (!a.host.remote()) {
        auto r = co_await copy_local(ctx, src, a.remote_path, progress, "Failed to read local file: ",
                                     "Local write failed: ");
        if (!r) co_return std::move(r).error();
        progress.send(src->size, "completed");
        co_return json(nullptr);
    }
    auto got = co_await get_sftp(ctx, a.host);
    if (!got) co_return std::move(got).error();
    auto s = *got;
    std::string target = a.remote_path;
    if (!target.empty() && target[0] == '~') {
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
        auto step = [src] { return read_chunk(src->fd); };
        auto chunk = co_await blocking(ctx, std::move(step));
        if (!chunk) {
            failed = Error("Failed to read local file: " + file_error_text(chunk.error().err));
            break;
        }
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
    if (failed) {
        close_later(s, *h);
        if (atomic) {
            auto gone = co_await s->remove(written);
            (void)gone;
        }
        co_return std::move(*failed);
    }
    auto closed = co_await s->close(*h);
    if (!closed) co_return Error("SFTP write failed: " + closed.error().message);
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
    progress.send(w.offset(), "completed");
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> download(CommandContext& ctx, TransferArgs a) {
    Progress progress{a.progress, file_name_of(a.remote_path)};
    if (!a.host.remote()) {
        auto open = [path = a.remote_path] { return open_source(path, true); };
        auto opened = co_await blocking(ctx, std::move(open));
        if (!opened) co_return Error("Stat failed: " + file_error_text(opened.error().err));
        auto src = std::make_shared<Source>(std::move(*opened));
        progress.total = src->size;
        progress.send(0, "transferring");
        if (src->is_dir) co_return Error("Copy failed: " + file_error_text(EISDIR));
        auto r = co_await copy_local(ctx, src, a.local_path, progress, "Copy failed: ", "Copy failed: ");
        if (!r) co_return std::move(r).error();
        progress.send(src->size, "completed");
        co_return json(nullptr);
    }
    auto got = co_await get_sftp(ctx, a.host);
    if (!got) co_return std::move(got).error();
    auto s = *got;
    if (has_nul(a.remote_path)) co_return Error("SFTP stat failed: " + kNulPath.message);
    auto st = co_await s->stat(a.remote_path);
    if (!st) co_return Error("SFTP stat failed: " + st.error().message);
    progress.total = st->size.value_or(0);
    progress.send(0, "transferring");
    auto h = co_await s->open(a.remote_path, sftp::kFxRead);
    if (!h) co_return Error("SFTP read failed: " + h.error().message);
    // The target is written beside localPath and renamed over it only when complete.
    auto make = [target = a.local_path] { return AtomicFile::create(target); };
    auto made = co_await blocking(ctx, std::move(make));
    if (!made) {
        close_later(s, *h);
        co_return Error("Local write failed: " + file_error_text(made.error().err));
    }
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
        if (pending.size() >= kLocalChunk || (end && !pending.empty())) {
            auto step = [out, data = std::move(pending)] { return out->write(data.data(), data.size()); };
            pending.clear();
            if (int e = co_await blocking(ctx, std::move(step))) {
                failed = Error("Local write failed: " + file_error_text(e));
                break;
            }
        }
        done += b->size();
        if (end) break;
        progress.tick(done);
    }
    close_later(s, *h);
    if (failed) {
        auto drop = [out]() mutable { out.reset(); };
        co_await blocking(ctx, std::move(drop));
        co_return std::move(*failed);
    }
    auto commit = [out] { return out->commit(); };
    if (int e = co_await blocking(ctx, std::move(commit))) co_return Error("Local write failed: " + file_error_text(e));
    progress.send(done, "completed");
    co_return json(nullptr);
}

// ---- native pickers -------------------------------------------------------------------

// Waits for the shell's dialog without holding a thread of the runtime.
asio::awaitable<CommandOutcome> ask(CommandContext& ctx, PathPick pick) {
    if (!ctx.shell) co_return json(nullptr);
    auto slot = std::make_shared<quorl::async::OneShot<std::optional<std::string>>>();
    ctx.shell->pick_path(std::move(pick), [slot](std::optional<std::string> chosen) { slot->set(std::move(chosen)); });
    auto chosen = co_await slot->wait();
    if (!chosen || !*chosen) co_return json(nullptr);
    co_return json(lossy_utf8(**chosen));
}

// Where the open dialog starts: a leading "~" (every leading "~/" removed
// from the rest) is the home directory; only an existing entry counts.
std::optional<std::string> open_start(const std::string& dir) {
    std::string start = dir;
    auto home = user_home();
    if (!dir.empty() && dir[0] == '~' && home) {
        std::string_view rest = dir;
        while (rest.starts_with("~/")) rest.remove_prefix(2);
        start = (std::filesystem::path(*home) / std::string(rest)).string();
    }
    struct stat st{};
    if (start.empty() || has_nul(start) || ::stat(start.c_str(), &st) != 0) return std::nullopt;
    return start;
}

struct PickOpenArgs {
    std::optional<std::string> default_dir, title;
};

asio::awaitable<CommandOutcome> pick_open(CommandContext& ctx, PickOpenArgs a) {
    PathPick pick;
    pick.title = a.title.value_or("Select file");
    if (a.default_dir) {
        auto work = [dir = *a.default_dir] { return open_start(dir); };
        pick.start = co_await blocking(ctx, std::move(work));
    }
    co_return co_await ask(ctx, std::move(pick));
}

asio::awaitable<CommandOutcome> pick_save(CommandContext& ctx, std::string default_name) {
    PathPick pick;
    pick.save = true;
    pick.title = "Save " + default_name;
    pick.suggested_name = std::move(default_name);
    co_return co_await ask(ctx, std::move(pick));
}

}  // namespace

// None needs the application state to work locally; remote work finds the
// connection cache through it and says so when it is missing.
void register_file_commands(Dispatcher& d, ServiceSlotRef<RemoteSessionManager> remote_sessions) {
    remote_slot() = std::move(remote_sessions);
    d.add(make_command("fs_list_dir", path_args, list_dir));
    d.add(make_command("fs_home_dir", host_args, home_dir));
    d.add(make_command("fs_stat", path_args, stat_path));
    d.add(make_command("fs_read_file", path_args, read_file));
    d.add(make_command(
        "fs_write_file",
        [](ArgReader& r) {
            WriteArgs a;
            a.host = host_args(r);
            a.path = r.required<std::string>("path");
            a.data = r.required<Bytes>("data");
            return a;
        },
        write_file));
    d.add(make_command("fs_create_dir", path_args, create_dir));
    d.add(make_command(
        "fs_rename",
        [](ArgReader& r) {
            RenameArgs a;
            a.host = host_args(r);
            a.from = r.required<std::string>("oldPath");
            a.to = r.required<std::string>("newPath");
            return a;
        },
        rename_path));
    d.add(make_command(
        "fs_delete",
        [](ArgReader& r) {
            DeleteArgs a;
            a.host = host_args(r);
            a.path = r.required<std::string>("path");
            a.recursive = r.optional<bool>("recursive").value_or(false);
            return a;
        },
        delete_path));
    d.add(make_command("fs_upload_file", transfer_args<true>, upload));
    d.add(make_command("fs_download_file", transfer_args<false>, download));
    d.add(make_command(
        "fs_pick_open_path",
        [](ArgReader& r) {
            return PickOpenArgs{r.optional<std::string>("defaultDir"), r.optional<std::string>("title")};
        },
        pick_open));
    d.add(make_command(
        "fs_pick_save_path", [](ArgReader& r) { return r.required<std::string>("defaultName"); }, pick_save));
}

}  // namespace quorl::app
