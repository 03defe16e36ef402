#include "api/media_route.hpp"

#include "api/stream_block.hpp"

#include "files/local_fs.hpp"

#include <quorl/async/blocking.hpp>

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorl::app::api {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBlock = 1024 * 1024;
// What is read before the headers: the half of a response's block that the
// server fills first, so the two are never both whole at once.
constexpr std::size_t kFirst = kBlock / 2;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// pread until `want` bytes or the end of the file; -errno on failure.
ssize_t pread_full(int fd, std::uint8_t* buf, std::size_t want, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return got > 0 ? static_cast<ssize_t>(got) : -errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Reads a local file from an offset, on the blocking pool; the first block
// was read before the headers were sent.
class LocalFileSource final : public BodySource {
public:
    LocalFileSource(std::shared_ptr<Fd> fd, std::uint64_t offset, StreamBlock first, std::size_t first_len)
        : fd_(std::move(fd)), offset_(offset), first_(std::move(first)), first_len_(first_len) {}

    asio::awaitable<quorl::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
        if (first_pos_ < first_len_) {
            const std::size_t n = std::min(buf.size(), first_len_ - first_pos_);
            std::memcpy(buf.data(), first_.data() + first_pos_, n);
            first_pos_ += n;
            offset_ += n;
            if (first_pos_ == first_len_) first_.reset();  // the response's own block holds the rest
            co_return n;
        }
        auto ex = co_await asio::this_coro::executor;
        auto fd = fd_;
        const std::uint64_t at = offset_;
        auto read_block = [fd, buf, at]() -> ssize_t { return pread_full(fd->fd, buf.data(), buf.size(), at); };
        auto pool = quorl::async::blocking_executor(ex);
        auto reading = quorl::async::run_blocking(pool, read_block);
        const ssize_t n = co_await std::move(reading);
        if (n < 0) co_return quorl::Error(os_error_text(static_cast<int>(-n)));
        offset_ += static_cast<std::uint64_t>(n);
        co_return static_cast<std::size_t>(n);
    }

private:
    std::shared_ptr<Fd> fd_;
    std::uint64_t offset_;
    StreamBlock first_;
    std::size_t first_len_ = 0;
    std::size_t first_pos_ = 0;
};

struct Opened {
    int err = 0;           // open failed with this errno (or files::kNotRegular)
    int stat_err = 0;      // fstat failed with this errno
    std::shared_ptr<Fd> fd;
    std::uint64_t size = 0;
    int read_err = 0;      // reading the first block failed
    StreamBlock first;
    std::size_t first_len = 0;  // bytes of `first` read
};

// Opens, sizes and reads the first block of what will be sent.
Opened open_and_prefetch(const std::string& path, bool with_range, std::optional<ByteRange> range) {
    Opened o;
    // Never waits in open(): a FIFO must not hold a pool thread. A directory
    // opens (its read fails below); a FIFO, socket or device is refused.
    auto opened = files::open_regular(path, O_RDONLY, 0, true);
    if (!opened) {
        o.err = opened.error().err;
        return o;
    }
    const int fd = *opened;
    o.fd = std::make_shared<Fd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        o.stat_err = errno;
        return o;
    }
    o.size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t offset = 0, length = o.size;
    if (with_range) {
        auto plan = plan_range(*range, o.size);
        if (!plan.satisfiable) return o;
        offset = plan.start;
        length = plan.length;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFirst, length));
    // A directory opens but cannot be read: find that out before any header.
    if (want == 0) return o;
    o.first = StreamBlock(want);
    const ssize_t n = pread_full(fd, o.first.data(), want, offset);
    if (n < 0) {
        o.read_err = static_cast<int>(-n);
        o.first.reset();
    } else {
        o.first_len = static_cast<std::size_t>(n);
    }
    return o;
}

}  // namespace

void add_stream_safety_headers(Response& r) {
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", "sandbox; default-src 'none'");
}

Response no_sftp_session(const std::string& host_id) {
    return text_response(http::status::service_unavailable,
                         "No SFTP session for host '" + host_id + "'. Open filesystem view first.");
}

std::optional<ByteRange> request_range(const http::fields& headers) {
    auto it = headers.find(http::field::range);
    if (it == headers.end()) return std::nullopt;
    const std::string_view value = it->value();
    if (!is_visible_ascii(value)) return std::nullopt;
    return parse_range(value);
}

asio::awaitable<Response> serve_local_file(std::string path, std::optional<ByteRange> range) {
    if (path.find('\0') != std::string::npos) {
        co_return text_response(http::status::not_found, "File not found: " + os_error_text(EINVAL));
    }
    auto ex = co_await asio::this_coro::executor;
    const bool with_range = range.has_value();
    auto open_file = [path, with_range, range] { return open_and_prefetch(path, with_range, range); };
    auto pool = quorl::async::blocking_executor(ex);
    auto opening = quorl::async::run_blocking(pool, open_file);
    Opened o = co_await std::move(opening);
    if (o.err) co_return text_response(http::status::not_found, "File not found: " + files::file_error_text(o.err));
    if (o.stat_err) co_return text_response(http::status::internal_server_error, os_error_text(o.stat_err));
    const std::string mime(mime_from_ext(path));

    Response r;
    if (!range) {
        if (o.read_err) co_return text_response(http::status::internal_server_error, os_error_text(o.read_err));
        if (o.first_len < std::min<std::uint64_t>(kFirst, o.size)) {
            // The file is shorter than its metadata said: nothing sound to announce.
            co_return text_response(http::status::internal_server_error, os_error_text(EIO));
        }
        r.status = http::status::ok;
        r.headers = {{"Content-Type", mime}, {"Content-Length", std::to_string(o.size)}, {"Accept-Ranges", "bytes"}};
        r.stream_length = o.size;
        r.stream = std::make_unique<LocalFileSource>(o.fd, 0, std::move(o.first), o.first_len);
        co_return r;
    }
    auto plan = plan_range(*range, o.size);
    if (!plan.satisfiable) {
        r.status = http::status::range_not_satisfiable;
        r.headers = {{"Content-Range", "bytes */" + std::to_string(o.size)}};
        co_return r;
    }
    const std::string content_range =
        "bytes " + std::to_string(plan.start) + "-" + std::to_string(plan.end) + "/" + std::to_string(o.size);
    r.status = http::status::partial_content;
    if (o.read_err || o.first_len < std::min<std::uint64_t>(kFirst, plan.length)) {
        // A failed read or a file that ends first gives an empty body.
        r.headers = {{"Content-Type", mime}, {"Content-Length", "0"}, {"Content-Range", content_range},
                     {"Accept-Ranges", "bytes"}};
        co_return r;
    }
    r.headers = {{"Content-Type", mime}, {"Content-Length", std::to_string(plan.length)},
                 {"Content-Range", content_range}, {"Accept-Ranges", "bytes"}};
    r.stream_length = plan.length;
    r.stream = std::make_unique<LocalFileSource>(o.fd, plan.start, std::move(o.first), o.first_len);
    co_return r;
}

Router media_router(MediaServices services) {
    Router router;
    Route route;
    route.method = http::verb::get;
    route.pattern = "/stream/{*path}";
    route.query_key = "host_id";
    route.text_captures = false;  // file names on Linux are bytes
    route.handler = [services](Request req) -> asio::awaitable<Response> {
        std::string path = "/" + req.captures.at(0);
        const std::string host = req.query.value_or("");
        auto range = request_range(*req.headers);
        Response r;
        if (host.empty()) {
            auto serving = serve_local_file(std::move(path), range);
            r = co_await std::move(serving);
        } else if (services.remote) {
            auto serving = services.remote(host, std::move(path), range);
            r = co_await std::move(serving);
        } else {
            r = no_sftp_session(host);
        }
        add_stream_safety_headers(r);
        co_return r;
    };
    router.add(std::move(route));
    return router;
}

}  // namespace quorl::app::api
