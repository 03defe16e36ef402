/*
 * Opens a remote file on the host's cached SFTP session and hands out byte ranges of it. The open
 * handle passes to a shared RemoteFile, and each range holds a reference to that object. The
 * handle is thus closed by an explicit close or, failing that, when the last owner or range lets
 * go.
 */
#include "files/remote_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace quorl::app::files {

namespace asio = boost::asio;

asio::awaitable<quorl::BasicResult<std::shared_ptr<RemoteFile>, RemoteFileError>> RemoteFile::open(
    SftpCache& cache, const std::string& host_id, const std::string& path) {
    auto session = co_await cache.cached(host_id);
    if (!session)
        co_return RemoteFileError{RemoteFileError::Kind::NoSession, {}, fmt::format("No SFTP session for host {}", host_id)};
    auto handle = co_await session->open(path, sftp::kFxRead);
    if (!handle) {
        auto e = std::move(handle).error();
        std::string text = fmt::format("SFTP open '{}' failed: {}", path, e.message);
        co_return RemoteFileError{RemoteFileError::Kind::Sftp, std::move(e), std::move(text)};
    }
    auto attrs = co_await session->fstat(*handle);
    if (!attrs) {
        (void)co_await session->close(*handle);
        auto e = std::move(attrs).error();
        std::string text = fmt::format("SFTP stat '{}' failed: {}", path, e.message);
        co_return RemoteFileError{RemoteFileError::Kind::Sftp, std::move(e), std::move(text)};
    }
    co_return std::make_shared<RemoteFile>(std::move(session), std::move(*handle), attrs->size.value_or(0));
}

RemoteFile::RemoteFile(std::shared_ptr<SftpSession> session, std::string handle, std::uint64_t size)
    : session_(std::move(session)), handle_(std::move(handle)), size_(size) {}

asio::awaitable<void> RemoteFile::close() {
    if (closed_) co_return;
    // Set before the wait, so neither a second close nor the destructor sends another close for
    // the same handle.
    closed_ = true;
    (void)co_await session_->close(handle_);
}

RemoteFile::~RemoteFile() {
    if (closed_ || !session_->alive()) return;
    // A destructor cannot wait, so a detached coroutine sends the close. It owns the session
    // pointer and the handle and does not touch this object, which is gone by then.
    asio::co_spawn(
        session_->executor(),
        [s = session_, h = std::move(handle_)]() -> asio::awaitable<void> { (void)co_await s->close(h); },
        asio::detached);
}

SftpReadStream RemoteFile::range(std::uint64_t offset, std::uint64_t length, std::uint32_t block,
                                 std::size_t depth) const {
    // The length is cut to size_ - offset before it is added, so a huge length cannot overflow:
    // size 100, offset 90, length 50 gives end 100 and 10 bytes. An offset at or past the size
    // gives an empty range.
    std::uint64_t end = offset >= size_ ? offset : offset + std::min(length, size_ - offset);
    SftpReadStream s(session_, handle_, offset, end - offset, block, depth);
    s.keep(shared_from_this());
    return s;
}

}  // namespace quorl::app::files
