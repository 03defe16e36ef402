// A remote file opened for reading in byte ranges, for the localhost API's
// stream route: open by host id and path on the host's cached SFTP session
// (never opening one), its size, and ranges read in pipelined blocks.
//
//   auto f = co_await RemoteFile::open(cache, host_id, path);   // SftpCache&
//   if (!f && f.error().kind == RemoteFileError::Kind::NoSession) -> 503
//   auto range = (*f)->range(first, length);
//   while (auto block = co_await range.next(); block && !block->empty()) send(*block);
#pragma once

#include "files/sftp_cache.hpp"
#include "ssh/sftp_session.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quorl::app::files {

struct RemoteFileError {
    enum class Kind {
        NoSession,  // the host has no cached SFTP session (or it has ended)
        Sftp,       // the server refused the open or the stat: see sftp.code
    };
    Kind kind = Kind::Sftp;
    SftpError sftp;       // Kind::Sftp: the status code and the server's text
    std::string message;  // "No SFTP session for host {}" or "SFTP open '{}' failed: {}" / "SFTP stat '{}' failed: {}"
};
inline quorl::Error as_exception(const RemoteFileError& e) { return quorl::Error(e.message); }

class RemoteFile : public std::enable_shared_from_this<RemoteFile> {
public:
    // Opens `path` read-only and reads its size (FSTAT). Any thread, any executor.
    static boost::asio::awaitable<quorl::BasicResult<std::shared_ptr<RemoteFile>, RemoteFileError>> open(
        SftpCache& cache, const std::string& host_id, const std::string& path);

    RemoteFile(std::shared_ptr<SftpSession> session, std::string handle, std::uint64_t size);
    ~RemoteFile();  // closes the remote handle without waiting
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;

    // Closes the remote handle and waits for the answer; the destructor
    // otherwise sends the close without waiting.
    boost::asio::awaitable<void> close();

    // The size at open time (0 when the server sent none).
    std::uint64_t size() const noexcept { return size_; }

    // Bytes [offset, offset + length), clipped to the end of the file, in
    // blocks of at most `block` bytes with `depth` reads in flight. The range
    // keeps the file open; it may outlive this handle's owner.
    SftpReadStream range(std::uint64_t offset, std::uint64_t length, std::uint32_t block = 64 * 1024,
                         std::size_t depth = 16) const;

private:
    std::shared_ptr<SftpSession> session_;
    std::string handle_;
    std::uint64_t size_;
    bool closed_ = false;
};

}  // namespace quorl::app::files
