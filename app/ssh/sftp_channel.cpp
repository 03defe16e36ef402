// SshConnection::open_sftp: the SFTP client over a channel of the owner loop.
#include "ssh/connection.hpp"
#include "ssh/owner_call.hpp"
#include "ssh/session_owner.hpp"

#include <quorl/async/with_timeout.hpp>

namespace quorl::app {

namespace asio = boost::asio;

namespace {

// The client's byte stream: standard output of the subsystem channel.
class ChannelTransport final : public SftpTransport {
public:
    explicit ChannelTransport(std::shared_ptr<InteractiveChannel> channel) : channel_(std::move(channel)) {}

    asio::awaitable<std::optional<std::string>> read() override {
        for (;;) {
            auto ev = co_await channel_->read();
            if (!ev || ev->kind == ChannelEvent::Kind::Eof) co_return std::nullopt;
            if (ev->kind == ChannelEvent::Kind::Data && !ev->is_stderr) co_return std::move(ev->bytes);
        }
    }
    asio::awaitable<quorl::Result<void>> write(std::string bytes) override {
        co_return co_await channel_->write(std::move(bytes));
    }
    void close() override { channel_->close(); }

private:
    std::shared_ptr<InteractiveChannel> channel_;
};

}  // namespace

asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> SshConnection::open_sftp(
    SftpOptions options, std::chrono::milliseconds step_limit) {
    auto inbox = std::make_shared<ChannelInbox>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto opened = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t id = owner_->next_channel_id();
    auto start = [inbox, id, abandoned, opened](SessionOwner& o, auto, auto done) mutable {
        o.start_subsystem("sftp", inbox, id, abandoned, opened, std::move(done));
    };
    // The subsystem step's limit starts once the channel is open; both share
    // one wait, so the channel step gets its limit and the subsystem twice it at most.
    // Awaitables are named before the time limit takes them: g++ 12 may
    // destroy a temporary inside a co_await expression twice.
    auto call = owner_call<quorl::Result<void>>(owner_, std::move(start));
    auto started = co_await quorl::async::with_timeout(std::move(call), 2 * step_limit);
    if (!started || !*started) {
        abandoned->store(true);
        owner_->wake();
        if (!started)
            co_return Error(opened->load() ? "Timed out requesting SFTP subsystem — server may not support SFTP"
                                           : "Timed out opening SSH channel for SFTP");
        co_return std::move(*started).error();
    }
    auto channel = std::make_shared<InteractiveChannel>(owner_, std::move(inbox), id, std::move(abandoned));
    auto handshake = SftpSession::start(std::make_shared<ChannelTransport>(std::move(channel)), options);
    auto session = co_await quorl::async::with_timeout(std::move(handshake), step_limit);
    if (!session) co_return Error("Timed out initializing SFTP session");
    if (!*session) co_return Error("Failed to initialize SFTP session: " + session->error().message());
    co_return std::move(**session);
}

}  // namespace quorl::app
