/*
 * Runs the client side of SFTP version 3 over an SftpTransport. start() does the handshake alone,
 * then hands the stream to read_replies(), a detached task that cuts the bytes into replies and
 * gives each to Core::deliver(). Requests go out through send_batch(), which registers an id for
 * each before writing, and wait() sleeps on that request's slot until a reply, a timeout or the
 * end of the session fills or closes it. The session, the reader and the timers share one Core,
 * whose mutex guards the request tables. The path and handle calls wrap request() and decode its
 * reply; SftpReadStream uses send_batch() and wait() directly to keep several reads going.
 */
#include "ssh/sftp_session.hpp"

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace quorl::app {

namespace asio = boost::asio;
using namespace sftp;

// One request on its way, held by both the caller and Core::pending. The id lets the timeout
// handler in wait() take the entry back out of the table.
struct SftpSession::Pending {
    std::uint32_t id = 0;
    quorl::async::OneShot<Reply> slot;
    std::optional<SftpError> error;  // set before the slot closes without a value
};

// mu guards next_id, pending, expired, dead and dead_reason. The fields above it are set by
// start() before the reader task is spawned and only read afterwards, so they need no lock.
// Whoever removes an id from pending, under mu, is the one that completes its slot; that keeps
// deliver(), fail() and the timeout from finishing the same request twice.
struct SftpSession::Core {
    std::shared_ptr<SftpTransport> transport;
    SftpOptions options;
    asio::any_io_executor ex;
    std::set<std::string, std::less<>> extensions;

    std::mutex mu;
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
    std::set<std::uint32_t> expired;  // timed out; a late reply is dropped
    bool dead = false;
    std::string dead_reason;

    // Ends the session: the first reason stays.
    void fail(const std::string& reason) {
        // The waiters are moved out under the lock and closed after it is released, so nothing set
        // off by closing a slot or the transport runs while mu is held.
        std::map<std::uint32_t, std::shared_ptr<Pending>> waiting;
        {
            std::lock_guard lock(mu);
            if (dead) return;
            dead = true;
            dead_reason = reason;
            waiting.swap(pending);
        }
        for (auto& [id, p] : waiting) {
            // The error goes in before the close, because wait() reads it as soon as the slot ends
            // without a value.
            p->error = SftpError{kConnectionLost, reason};
            p->slot.close();
        }
        transport->close();
    }

    // One whole reply from the reader; an id never sent ends the session.
    void deliver(std::uint8_t type, std::uint32_t id, std::string body) {
        std::shared_ptr<Pending> p;
        bool unknown = false;
        {
            std::lock_guard lock(mu);
            if (auto it = pending.find(id); it != pending.end()) {
                p = std::move(it->second);
                pending.erase(it);
            } else {
                // erase() returns 0 when the id was not in the set. A timed-out id is therefore
                // excused for one late reply; a second reply with the same id counts as unknown.
                unknown = !expired.erase(id);
            }
        }
        // Completed outside the lock; fail() takes mu itself and would deadlock if called above.
        if (p) p->slot.set(Reply{type, std::move(body)});
        else if (unknown) fail(fmt::format("I/O: SFTP reply with unknown id {}", id));
    }
};

namespace {

// Holds the Core rather than the SftpSession, so the session can be destroyed while this task is
// suspended in a read. buf starts with whatever arrived behind the version reply.
asio::awaitable<void> read_replies(std::shared_ptr<SftpSession::Core> c, std::string buf) {
    // Offset of the first byte in buf not yet handed out; one chunk may carry several replies.
    std::size_t at = 0;
    for (;;) {
        for (;;) {
            auto f = next_reply(std::string_view(buf).substr(at), c->options.max_packet);
            if (f.cut == ReplyFrame::Cut::NeedMore) break;
            if (f.cut == ReplyFrame::Cut::TooLong) {
                c->fail(fmt::format("Limit exceeded: SFTP packet of {} bytes (at most {})", f.length, c->options.max_packet));
                co_return;
            }
            if (f.cut == ReplyFrame::Cut::Malformed) {
                c->fail("I/O: Malformed SFTP packet");
                co_return;
            }
            // f.body points into buf, which is erased from and appended to below, so the reply
            // needs its own copy.
            std::string body(f.body);
            at += f.size();
            c->deliver(f.type, f.id, std::move(body));
            {
                // deliver() may just have ended the session over an unknown id; the replies left
                // in buf must not be processed then.
                std::lock_guard lock(c->mu);
                if (c->dead) co_return;
            }
        }
        // Consumed bytes are dropped only once they make up about half the buffer, so an erase
        // moves little more than it frees. With 100 bytes buffered, 60 consumed moves 40 down,
        // while 30 consumed waits for a later round.
        if (at > 0 && (at >= buf.size() / 2 || at == buf.size())) {
            buf.erase(0, at);
            at = 0;
        }
        auto chunk = co_await c->transport->read();
        if (!chunk) {
            // Bytes past `at` are the start of a reply that never completed, which tells a cut
            // stream from an end between replies.
            c->fail(buf.size() > at ? "I/O: SFTP connection closed in the middle of a reply" : "I/O: SFTP connection closed");
            co_return;
        }
        buf += *chunk;
    }
}

SftpError malformed() { return SftpError{kBadMessage, "I/O: Malformed SFTP reply"}; }

// ASCII letters only, so the result does not depend on the locale.
std::string lowercase(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A STATUS reply as an outcome: kOk is success, anything else the failure.
SftpResult<void> status_of(const SftpSession::Reply& r) {
    if (r.type != kStatus) return SftpError{kBadMessage, "Unexpected packet"};
    Reader rd(r.body);
    auto code = rd.u32();
    if (!code) return malformed();
    if (*code == kOk) return {};
    auto msg = rd.str();  // servers of the first drafts send none
    // OpenSSH's message is the status name again: said once.
    std::string name = status_text(*code);
    // With the name "No such file", a server message "no such file" gives just the name, while "/a
    // is gone" gives "No such file: /a is gone".
    std::string text = !msg || msg->empty() || lowercase(std::string(*msg)) == lowercase(name)
                           ? name
                           : name + ": " + std::string(*msg);
    return SftpError{*code, std::move(text)};
}

SftpResult<void> expect_ok(SftpResult<SftpSession::Reply> r) { return sftp_expect_ok(std::move(r)); }

// The reply when it has the type asked for; otherwise the failure a STATUS
// reply names, or "Unexpected packet".
SftpResult<SftpSession::Reply> expect_type(SftpResult<SftpSession::Reply> r, std::uint8_t type) {
    if (!r) return std::move(r).error();
    if (r->type != type) {
        // A STATUS of kOk is no failure to report, yet it is not the data asked for either, so it
        // falls through to "Unexpected packet".
        auto st = status_of(*r);
        if (!st) return std::move(st).error();
        return SftpError{kBadMessage, "Unexpected packet"};
    }
    return r;
}

SftpResult<std::string> expect_string(SftpResult<SftpSession::Reply> r, std::uint8_t type) {
    r = expect_type(std::move(r), type);
    if (!r) return std::move(r).error();
    Reader rd(r->body);
    auto s = rd.str();
    if (!s) return malformed();
    // The view points into r's body, which dies with this function; the copy is what survives.
    return std::string(*s);
}

SftpResult<Attrs> expect_attrs(SftpResult<SftpSession::Reply> r) {
    r = expect_type(std::move(r), kAttrs);
    if (!r) return std::move(r).error();
    Reader rd(r->body);
    auto a = rd.attrs();
    if (!a) return malformed();
    return *a;
}

// The field bytes for a request with a single string, used for handles as well as paths. Writer
// puts a 4-byte length and a type byte in front, which substr(5) cuts off because send_batch()
// writes the real header. For "/tmp", 13 bytes are built and the last 8 kept: the string's length
// and its four characters.
std::string path_fields(std::string_view path) { return Writer(0).str(path).finish().substr(5); }

}  // namespace

// A request that failed before any reply came passes its own error through; only a real reply is
// read as a status.
SftpResult<void> sftp_expect_ok(SftpResult<SftpSession::Reply> r) {
    if (!r) return std::move(r).error();
    return status_of(*r);
}

// The handshake packets carry no request id, so the reply is read here directly, before the reader
// task exists to match ids.
asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> SftpSession::start(std::shared_ptr<SftpTransport> transport,
                                                                                SftpOptions options) {
    auto core = std::make_shared<Core>();
    core->transport = transport;
    core->options = options;
    auto sent = co_await transport->write(Writer(kInit).u32(3).finish());
    if (!sent) co_return Error(sent.error().message());
    std::string buf;
    std::uint32_t len = 0;
    for (;;) {
        if (buf.size() >= 4) {
            len = be32(buf.data());
            // Checked as soon as the four length bytes are in, so an oversized length is refused
            // before its body is buffered. The length counts the type byte, which is why 0 is
            // malformed.
            if (len > options.max_packet)
                co_return Error(fmt::format("Limit exceeded: SFTP packet of {} bytes (at most {})", len, options.max_packet));
            if (len < 1) co_return Error("Malformed SFTP packet");
            if (buf.size() >= 4 + std::size_t(len)) break;
        }
        auto chunk = co_await transport->read();
        if (!chunk) co_return Error("The server closed the SFTP channel");
        buf += *chunk;
    }
    if (static_cast<std::uint8_t>(buf[4]) != kVersion)
        co_return Error(fmt::format("Expected the SFTP version reply, got packet type {}", std::uint8_t(buf[4])));
    // The body starts after 4 length bytes and 1 type byte. A len of 5 leaves 4 bytes, the version
    // number with no extensions.
    Reader rd(std::string_view(buf).substr(5, len - 1));
    auto version = rd.u32();
    if (!version) co_return Error("Malformed SFTP version reply");
    // A higher number is accepted, and the session goes on speaking version 3.
    if (*version < 3) co_return Error(fmt::format("Unsupported SFTP version {}", *version));
    // Extensions come as name and data pairs, of which only the name is kept. A broken pair ends
    // the list without failing the handshake.
    while (rd.left() > 0) {
        auto name = rd.str();
        auto data = rd.str();
        if (!name || !data) break;
        core->extensions.emplace(*name);
    }
    // Anything received behind the version packet stays in buf and moves on to the reader.
    buf.erase(0, 4 + std::size_t(len));
    auto ex = co_await asio::this_coro::executor;
    core->ex = ex;
    asio::co_spawn(ex, read_replies(core, std::move(buf)), asio::detached);
    co_return std::make_shared<SftpSession>(core);
}

SftpSession::SftpSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Fails the requests still waiting and closes the transport, which ends the reader's pending read
// and lets that task finish. Has no effect on a session that has already ended.
SftpSession::~SftpSession() { core_->fail("I/O: SFTP session closed"); }

bool SftpSession::alive() const {
    std::lock_guard lock(core_->mu);
    // True only for the moment of the call; a request made right after can still find the session
    // ended.
    return !core_->dead;
}

bool SftpSession::has_extension(std::string_view name) const { return core_->extensions.contains(name); }

const SftpOptions& SftpSession::options() const { return core_->options; }

asio::any_io_executor SftpSession::executor() const { return core_->ex; }

// Returns exactly one waiter per request, even on a dead session, so callers can match them by
// index. Send failures are not returned here but show up in wait().
asio::awaitable<std::vector<std::shared_ptr<SftpSession::Pending>>> SftpSession::send_batch(
    std::vector<std::pair<std::uint8_t, std::string>> requests) {
    std::vector<std::shared_ptr<Pending>> out;
    std::string bytes;
    {
        std::lock_guard lock(core_->mu);
        for (auto& [type, fields] : requests) {
            auto p = std::make_shared<Pending>();
            p->id = core_->next_id++;
            // The counter wraps from 4294967295 to 0, and this skips on to 1, so id 0 is never
            // given out.
            if (core_->next_id == 0) core_->next_id = 1;
            if (core_->dead) {
                // This waiter is closed from the start and carries the reason the session ended.
                p->error = SftpError{kConnectionLost, core_->dead_reason};
                p->slot.close();
            } else {
                // Registered before the write, or a quick reply would meet an id deliver() does
                // not know.
                core_->pending.emplace(p->id, p);
                std::string packet = Writer(type).u32(p->id).finish();
                // finish() counted only the type and id, 5 bytes, so the length is rewritten to
                // include the fields. With 8 bytes of fields the total is 13, stored big-endian as
                // 00 00 00 0d.
                std::uint32_t total = static_cast<std::uint32_t>(packet.size() - 4 + fields.size());
                for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>((total >> (24 - 8 * i)) & 0xff);
                bytes += packet;
                bytes += fields;
            }
            out.push_back(std::move(p));
        }
    }
    if (!bytes.empty()) {
        // The lock is released by now; it must not be held across a co_await, as deliver() and
        // fail() need it meanwhile.
        auto sent = co_await core_->transport->write(std::move(bytes));
        // After a failed write the server may have part of a packet, so the whole session ends,
        // and fail() closes the waiters registered above.
        if (!sent) core_->fail("I/O: " + sent.error().message());
    }
    co_return out;
}

asio::awaitable<SftpResult<SftpSession::Reply>> SftpSession::wait(std::shared_ptr<Pending> p,
                                                                   std::optional<std::chrono::milliseconds> limit) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit.value_or(core_->options.request_timeout));
    // The handler owns the Core, the Pending and the timer, so it can still run after this
    // coroutine is gone.
    timer->async_wait([core = core_, p, timer](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the answer came first
        {
            std::lock_guard lock(core->mu);
            // cancel() cannot stop a handler that is already queued. If the id has left the table
            // by then, the outcome is settled and the handler does nothing.
            if (!core->pending.erase(p->id)) return;  // answered or failed meanwhile
            // Remembered so that deliver() drops the late reply instead of ending the session.
            core->expired.insert(p->id);
        }
        p->error = SftpError{kFailure, "Timeout"};
        p->slot.close();
    });
    auto got = co_await p->slot.wait();
    timer->cancel();
    if (got) co_return std::move(*got);
    co_return p->error.value_or(SftpError{kConnectionLost, "I/O: SFTP connection closed"});
}

asio::awaitable<SftpResult<SftpSession::Reply>> SftpSession::request(std::uint8_t type, std::string fields,
                                                                      std::optional<std::chrono::milliseconds> limit) {
    std::vector<std::pair<std::uint8_t, std::string>> one;
    one.emplace_back(type, std::move(fields));
    auto pending = co_await send_batch(std::move(one));
    co_return co_await wait(std::move(pending.front()), limit);
}

namespace {

// The first name of a NAME reply (REALPATH, READLINK).
SftpResult<std::string> first_name(SftpResult<SftpSession::Reply> r) {
    r = expect_type(std::move(r), kName);
    if (!r) return std::move(r).error();
    Reader rd(r->body);
    auto count = rd.u32();
    if (!count) return malformed();
    // A well-formed reply without names has nothing to return, so it is an error rather than an
    // empty path.
    if (*count == 0) return SftpError{kBadMessage, "Unexpected packet"};
    auto name = rd.str();
    if (!name) return malformed();
    return std::string(*name);
}

}  // namespace

asio::awaitable<SftpResult<std::string>> SftpSession::realpath(std::string path,
                                                               std::optional<std::chrono::milliseconds> limit) {
    co_return first_name(co_await request(kRealpath, path_fields(path), limit));
}

asio::awaitable<SftpResult<std::string>> SftpSession::readlink(std::string path) {
    co_return first_name(co_await request(kReadlink, path_fields(path)));
}

asio::awaitable<SftpResult<Attrs>> SftpSession::stat(std::string path) {
    co_return expect_attrs(co_await request(kStat, path_fields(path)));
}

asio::awaitable<SftpResult<Attrs>> SftpSession::lstat(std::string path) {
    co_return expect_attrs(co_await request(kLstat, path_fields(path)));
}

asio::awaitable<SftpResult<Attrs>> SftpSession::fstat(std::string handle) {
    co_return expect_attrs(co_await request(kFstat, path_fields(handle)));
}

asio::awaitable<SftpResult<std::string>> SftpSession::open(std::string path, std::uint32_t flags, Attrs attrs) {
    std::string fields = Writer(0).str(path).u32(flags).attrs(attrs).finish().substr(5);
    co_return expect_string(co_await request(kOpen, std::move(fields)), kHandle);
}

asio::awaitable<SftpResult<void>> SftpSession::close(std::string handle) {
    co_return expect_ok(co_await request(kClose, path_fields(handle)));
}

asio::awaitable<SftpResult<std::string>> SftpSession::read(std::string handle, std::uint64_t offset,
                                                           std::uint32_t len) {
    std::string fields = Writer(0).str(handle).u64(offset).u32(len).finish().substr(5);
    auto r = co_await request(kRead, std::move(fields));
    if (r && r->type == kStatus) {
        Reader rd(r->body);
        // End of file must be caught before expect_string(), which would report it as an error. An
        // unreadable code does not equal kEof and is reported as malformed there.
        if (rd.u32() == kEof) co_return std::string();
    }
    co_return expect_string(std::move(r), kData);
}

// The data goes out as one packet whatever its size; splitting large writes is the caller's part.
asio::awaitable<SftpResult<void>> SftpSession::write(std::string handle, std::uint64_t offset, std::string data) {
    std::string fields = Writer(0).str(handle).u64(offset).str(data).finish().substr(5);
    co_return expect_ok(co_await request(kWrite, std::move(fields)));
}

asio::awaitable<SftpResult<std::vector<Name>>> SftpSession::read_dir(std::string path) {
    auto handle = expect_string(co_await request(kOpendir, path_fields(path)), kHandle);
    if (!handle) co_return std::move(handle).error();
    std::vector<Name> out;
    // Errors are kept here instead of returned at once, so that the handle is closed on every way
    // out of the loop.
    std::optional<SftpError> failed;
    for (;;) {
        auto r = co_await request(kReaddir, path_fields(*handle));
        if (!r) {
            failed = std::move(r).error();
            break;
        }
        if (r->type == kStatus) {
            auto st = status_of(*r);
            // kEof is the normal end of a listing; another failure code discards the names
            // gathered so far.
            if (!st && st.error().code != kEof) failed = std::move(st).error();
            break;
        }
        if (r->type != kName) {
            failed = SftpError{kBadMessage, "Unexpected packet"};
            break;
        }
        auto names = Reader(r->body).names();
        if (!names) {
            failed = malformed();
            break;
        }
        for (auto& n : *names) out.push_back(std::move(n));
    }
    (void)co_await close(*handle);
    if (failed) co_return std::move(*failed);
    co_return out;
}

asio::awaitable<SftpResult<void>> SftpSession::mkdir(std::string path, Attrs attrs) {
    co_return expect_ok(co_await request(kMkdir, Writer(0).str(path).attrs(attrs).finish().substr(5)));
}

asio::awaitable<SftpResult<void>> SftpSession::rmdir(std::string path) {
    co_return expect_ok(co_await request(kRmdir, path_fields(path)));
}

asio::awaitable<SftpResult<void>> SftpSession::remove(std::string path) {
    co_return expect_ok(co_await request(kRemove, path_fields(path)));
}

asio::awaitable<SftpResult<void>> SftpSession::rename(std::string from, std::string to) {
    co_return expect_ok(co_await request(kRename, Writer(0).str(from).str(to).finish().substr(5)));
}

// An extended request starts with the extension's name, followed by its own fields.
// has_extension() is not consulted here.
asio::awaitable<SftpResult<void>> SftpSession::posix_rename(std::string from, std::string to) {
    co_return expect_ok(
        co_await request(kExtended, Writer(0).str("posix-rename@openssh.com").str(from).str(to).finish().substr(5)));
}

asio::awaitable<SftpResult<void>> SftpSession::setstat(std::string path, Attrs attrs) {
    co_return expect_ok(co_await request(kSetstat, Writer(0).str(path).attrs(attrs).finish().substr(5)));
}

// The end is clamped so that it cannot wrap: offset 100 with length UINT64_MAX would come out as
// 99, but becomes UINT64_MAX, which in effect means reading to the end of the file.
SftpReadStream::SftpReadStream(std::shared_ptr<SftpSession> session, std::string handle, std::uint64_t offset,
                               std::uint64_t length, std::uint32_t block, std::size_t depth)
    : session_(std::move(session)),
      handle_(std::move(handle)),
      next_offset_(offset),
      end_(length > UINT64_MAX - offset ? UINT64_MAX : offset + length),
      delivered_(offset),
      block_(block),
      depth_(depth) {}

SftpReadStream::~SftpReadStream() = default;

// Tops the pipeline up to depth_ reads with a single write. With 64 KiB blocks, a range of 153600
// bytes is asked for as 65536, 65536 and 22528.
asio::awaitable<void> SftpReadStream::fill() {
    std::vector<std::pair<std::uint8_t, std::string>> batch;
    std::vector<InFlight> added;
    while (in_flight_.size() + added.size() < depth_ && next_offset_ < end_ && !eof_) {
        // The minimum is taken in 64 bits because the remaining range may not fit in 32; the
        // result is at most block_ and does.
        auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_, end_ - next_offset_));
        batch.emplace_back(kRead, Writer(0).str(handle_).u64(next_offset_).u32(len).finish().substr(5));
        // The waiter is filled in after the send. Until then the entry stays in `added`, so
        // in_flight_ holds no entry without one.
        added.push_back(InFlight{next_offset_, len, nullptr});
        next_offset_ += len;
    }
    if (batch.empty()) co_return;
    auto pending = co_await session_->send_batch(std::move(batch));
    for (std::size_t i = 0; i < added.size(); ++i) {
        added[i].pending = std::move(pending[i]);
        in_flight_.push_back(std::move(added[i]));
    }
}

// Calls must not overlap, since in_flight_ and the offsets have no lock. A failed block has
// already been taken off the queue, so calling again after an error would go on behind a gap.
asio::awaitable<SftpResult<std::string>> SftpReadStream::next() {
    if (in_flight_.empty()) co_await fill();
    // Still nothing after fill() means the range is used up or the file has ended.
    if (in_flight_.empty()) co_return std::string();
    InFlight f = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto r = co_await session_->wait(f.pending);
    if (!r) co_return std::move(r).error();
    if (r->type == kStatus) {
        auto st = status_of(*r);
        if (!st && st.error().code != kEof) co_return std::move(st).error();
        // End of file: the reads after it end there too.
        eof_ = true;
        // Core::pending still holds these reads, so their replies are matched by id and dropped
        // quietly.
        in_flight_.clear();
        co_return std::string();
    }
    auto data = expect_string(std::move(*r), kData);
    if (!data) co_return std::move(data).error();
    // More than was asked for would overlap the next block and break the file order.
    if (data->size() > f.len) co_return SftpError{kBadMessage, "Unexpected packet"};
    // Treated as the end of the file; as a short read it would ask for the same range again
    // without end.
    if (data->empty()) {
        eof_ = true;
        in_flight_.clear();
        co_return std::string();
    }
    // If 65536 bytes were asked for at 0 and 40000 came, the remaining 25536 are requested at
    // 40000 and queued in front, so the next call returns them before the block at 65536.
    if (data->size() < f.len) {
        // A short read: ask for the rest before the blocks already in flight.
        std::uint64_t off = f.offset + data->size();
        auto rest = static_cast<std::uint32_t>(f.len - data->size());
        std::vector<std::pair<std::uint8_t, std::string>> one;
        one.emplace_back(kRead, Writer(0).str(handle_).u64(off).u32(rest).finish().substr(5));
        auto p = co_await session_->send_batch(std::move(one));
        in_flight_.push_front(InFlight{off, rest, std::move(p.front())});
    }
    delivered_ += data->size();
    // Refilled before returning, so new reads are under way while the caller handles this block.
    co_await fill();
    co_return std::move(*data);
}

}  // namespace quorl::app
