// A long-running remote command whose channel stays with the caller: its
// output arrives as events (stdout and stderr in arrival order, end of file,
// exit status) and input is written into it. For session relays.
//
// Back-pressure: at most kInboxLimit bytes of output wait for read(); beyond
// that the owner thread leaves data in libssh's channel buffer, which stops
// the SSH window from growing until the reader catches up. Nothing is dropped.
#pragma once

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorl::app {

class SessionOwner;

struct ChannelEvent {
    enum class Kind { Data, Eof, ExitStatus };
    Kind kind = Kind::Data;
    std::string bytes;              // Data
    bool is_stderr = false;         // Data
    std::int32_t exit_status = 0;   // ExitStatus (128+N for a signal)
};

// Shared by the owner thread (producer) and the reader.
struct ChannelInbox {
    static constexpr std::size_t kInboxLimit = 1u << 20;
    std::mutex mu;
    std::deque<ChannelEvent> events;
    std::size_t bytes = 0;
    bool closed = false;   // nothing follows the queued events
    bool stalled = false;  // the owner left output in libssh's buffer
    std::function<void()> waiter;  // wakes a waiting read(); called once, outside mu
};

class InteractiveChannel {
public:
    InteractiveChannel(std::shared_ptr<SessionOwner> owner, std::shared_ptr<ChannelInbox> inbox,
                       std::uint64_t id, std::shared_ptr<std::atomic<bool>> abandoned);
    ~InteractiveChannel();  // closes the channel
    InteractiveChannel(const InteractiveChannel&) = delete;
    InteractiveChannel& operator=(const InteractiveChannel&) = delete;

    // The next event; none once the channel has closed and everything was read.
    // One reader at a time.
    boost::asio::awaitable<std::optional<ChannelEvent>> read();

    // Closes the channel now; a read in progress then sees the end (what
    // was queued before still comes first).
    void close();

    // Completes once the bytes are handed to the SSH layer (within the peer's window).
    boost::asio::awaitable<quorl::Result<void>> write(std::string bytes);

private:
    std::shared_ptr<SessionOwner> owner_;
    std::shared_ptr<ChannelInbox> inbox_;
    std::uint64_t id_;
    std::shared_ptr<std::atomic<bool>> abandoned_;
};

}  // namespace quorl::app
