// What the fs_* commands need of wherever the files are: the local file
// system (blocking calls on the blocking pool) or a host's SFTP session. The
// command rows are one set over either (file_commands.cpp); each failure is
// the command's complete rejection text.
#pragma once

#include "core/dispatcher.hpp"
#include "core/service_slot.hpp"
#include "files/local_fs.hpp"
#include "files/sftp_cache.hpp"
#include "ssh/sftp_session.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorl::app::files {

// Progress of one transfer: "transferring" first, at most ten more a second
// while bytes move, "completed" last.
struct Progress {
    std::shared_ptr<ChannelSink> sink;
    std::string name;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last{};

    void send(std::uint64_t done, const char* status);
    void tick(std::uint64_t done);
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Sorted (sort_entries); names and paths as text.
    virtual boost::asio::awaitable<quorl::Result<std::vector<Entry>>> list_dir(std::string path) = 0;
    virtual boost::asio::awaitable<quorl::Result<std::string>> home_dir() = 0;
    // The FileStat record (file_stat_json) of the entry itself (a link is not followed).
    virtual boost::asio::awaitable<quorl::Result<nlohmann::ordered_json>> stat(std::string path) = 0;
    virtual boost::asio::awaitable<quorl::Result<std::string>> read_file(std::string path) = 0;
    virtual boost::asio::awaitable<quorl::Result<void>> write_file(std::string path, Bytes data) = 0;
    virtual boost::asio::awaitable<quorl::Result<void>> create_dir(std::string path) = 0;
    virtual boost::asio::awaitable<quorl::Result<void>> rename(std::string from, std::string to) = 0;
    // A link goes as a link; a directory only with `recursive` unless empty.
    virtual boost::asio::awaitable<quorl::Result<void>> remove(std::string path, bool recursive) = 0;

    // Writes the open local source to `target` here, replacing it whole;
    // yields the byte count the "completed" message reports. The caller has
    // sent the first "transferring".
    virtual boost::asio::awaitable<quorl::Result<std::uint64_t>> upload(std::shared_ptr<Source> source,
                                                                       std::string target, Progress& progress) = 0;
    // Copies `from` here to the local file `to`, replacing it whole; sends the
    // first "transferring" once the size is known and yields the count for
    // "completed".
    virtual boost::asio::awaitable<quorl::Result<std::uint64_t>> download(std::string from, std::string to,
                                                                         Progress& progress) = 0;
};

std::shared_ptr<FileSystem> local_file_system();
// Over the session, which the caller took from the SftpCache.
std::shared_ptr<FileSystem> sftp_file_system(std::shared_ptr<SftpSession> session);

// What the file commands use, filled by the composition root once start-up
// has built it.
struct FileServices {
    std::shared_ptr<FileSystem> local = local_file_system();
    std::shared_ptr<SftpCache> sftp;  // null: remote hosts are not available
};

// A slot already holding the services over `sftp` (tests, tools).
ServiceSlotRef<FileServices> filled_file_services(std::shared_ptr<SftpCache> sftp);

}  // namespace quorl::app::files
