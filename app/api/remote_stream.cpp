/*
 * Answers a stream request for a file on a host with a Response whose body is pulled block by
 * block. The coroutine opens the file, works out the start and length, and reads one block before
 * it settles the status and headers. That block and the rest of the read stream then move into an
 * SftpSource, which hands out the first block ahead of any newer one. Failures up to the first
 * block become responses; later ones surface from read().
 */
#include "api/remote_stream.hpp"

#include "files/remote_file.hpp"

#include <algorithm>
#include <cstring>

namespace quorl::app::api {

namespace asio = boost::asio;

namespace {

// The range's blocks, re-cut to the server's buffer size.
class SftpSource final : public BodySource {
public:
    SftpSource(SftpReadStream stream, std::string first) : stream_(std::move(stream)), pending_(std::move(first)) {}

    // Fills the whole buffer (or up to the end), so the socket sees large writes.
    asio::awaitable<quorl::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
        std::size_t filled = 0;
        while (filled < buf.size()) {
            // The current block is used up, so another is fetched. The loop may do this several
            // times to fill one buffer.
            if (pos_ == pending_.size()) {
                auto reading = stream_.next();
                auto block = co_await std::move(reading);
                if (!block) {
                    if (filled > 0) break;  // hand over what is there; the error comes next time
                    co_return quorl::Error(block.error().message);
                }
                pending_ = std::move(*block);
                pos_ = 0;
                // An empty block marks the end of the file. The bytes gathered so far are
                // returned, or 0 if there are none.
                if (pending_.empty()) break;
            }
            // What does not fit stays in pending_ for the next call. With a 10-byte buffer and
            // blocks of 6 and 8 bytes, it copies 6, then 4, and leaves pos_ at 4.
            const std::size_t n = std::min(buf.size() - filled, pending_.size() - pos_);
            std::memcpy(buf.data() + filled, pending_.data() + pos_, n);
            pos_ += n;
            filled += n;
        }
        co_return filled;
    }

private:
    SftpReadStream stream_;
    std::string pending_;
    std::size_t pos_ = 0;
};

}  // namespace

RemoteStreamer sftp_streamer(std::shared_ptr<files::SftpCache> cache) {
    // cache lives in the closure, not in the coroutine's frame, so the RemoteStreamer must outlive
    // the open below. host, path and range are taken by value and live in the frame.
    return [cache](std::string host, std::string path, std::optional<ByteRange> range) -> asio::awaitable<Response> {
        auto opened = co_await files::RemoteFile::open(*cache, host, path);
        if (!opened) {
            const auto& e = opened.error();
            if (e.kind == files::RemoteFileError::Kind::NoSession) co_return no_sftp_session(host);
            // A missing file is the stat's failure; anything else the open's.
            const bool stat = e.sftp.code == sftp::kNoSuchFile || e.message.rfind("SFTP stat", 0) == 0;
            co_return stat ? text_response(http::status::not_found, "SFTP stat failed: " + e.sftp.message)
                           : text_response(http::status::internal_server_error, "SFTP open failed: " + e.sftp.message);
        }
        auto file = std::move(opened).value();
        const std::uint64_t size = file->size();
        const std::string mime(mime_from_ext(path));
        Response r;
        std::uint64_t start = 0, length = size;
        if (range) {
            auto plan = plan_range(*range, size);
            if (!plan.satisfiable) {
                r.status = http::status::range_not_satisfiable;
                r.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
                co_return r;
            }
            start = plan.start;
            length = plan.length;
        }
        auto stream = file->range(start, length);
        // The first block before the headers: a failure can still be answered.
        SftpResult<std::string> first{std::string()};
        if (length > 0) {
            auto reading = stream.next();
            first = co_await std::move(reading);
        }
        // An empty block although bytes were due means the file ended early. The test of first
        // guards the dereference, since a failed result holds no block.
        const bool short_first = first && first->empty() && length > 0;
        if (!range) {
            if (!first) co_return text_response(http::status::internal_server_error, "SFTP read failed: " + first.error().message);
            if (short_first) co_return text_response(http::status::internal_server_error, "SFTP read failed: Eof");
            r.status = http::status::ok;
            r.headers = {{"Content-Type", mime}, {"Content-Length", std::to_string(size)}, {"Accept-Ranges", "bytes"}};
        } else {
            // The end in Content-Range is inclusive: start 5 and length 5 of 1000 bytes give
            // "bytes 5-9/1000".
            const std::string content_range = "bytes " + std::to_string(start) + "-" +
                                              std::to_string(start + length - 1) + "/" + std::to_string(size);
            r.status = http::status::partial_content;
            if (!first || short_first) {
                r.headers = {{"Content-Type", mime}, {"Content-Length", "0"}, {"Content-Range", content_range},
                             {"Accept-Ranges", "bytes"}};
                co_return r;
            }
            r.headers = {{"Content-Type", mime}, {"Content-Length", std::to_string(length)},
                         {"Content-Range", content_range}, {"Accept-Ranges", "bytes"}};
        }
        // An empty file is a plain 200 with Content-Length 0 and no stream attached.
        if (length == 0) co_return r;
        r.stream_length = length;
        r.stream = std::make_unique<SftpSource>(std::move(stream), std::move(*first));
        co_return r;
    };
}

}  // namespace quorl::app::api
