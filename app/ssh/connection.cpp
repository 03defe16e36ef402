/*
 * Turns calls on an SSH connection into work for its SessionOwner. connect() starts the owner,
 * awaits its verdict and wraps it in an SshConnection. The other requests pack their arguments
 * into a `start` lambda and pass it to owner_call, whose Result goes back to the awaiting caller.
 * Those lambdas move their captures out, so each can run only once.
 */
#include "ssh/connection.hpp"

#include "ssh/owner_call.hpp"
#include "ssh/session_owner.hpp"

#include <fmt/format.h>

namespace quorl::app {

namespace asio = boost::asio;

asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>> SshConnection::connect(SshConfig config,
                                                                                    SshTimings timings) {
    auto owner = std::make_shared<SessionOwner>(std::move(timings));
    // Built before config is moved into the owner below.
    std::string endpoint = fmt::format("{}@{}:{}", config.user, config.host, config.port);
    auto ex = co_await asio::this_coro::executor;
    quorl::async::Handback<quorl::Result<void>> back(ex);
    owner->start(std::move(config), back.sender());
    // Connecting has time limits of its own; it is not cancelled from outside.
    std::optional<quorl::Result<void>> got;
    // Only a delivered result ends the loop; a wait that comes back empty is simply repeated.
    while (!got) {
        auto waiting = back.wait();
        got = co_await std::move(waiting);
    }
    quorl::Result<void> r = std::move(*got);
    if (!r) co_return std::move(r).error();
    co_return std::make_shared<SshConnection>(std::move(owner), std::move(endpoint));
}

SshConnection::SshConnection(std::shared_ptr<SessionOwner> owner, std::string endpoint)
    : owner_(std::move(owner)), endpoint_(std::move(endpoint)) {}

SshConnection::~SshConnection() = default;

asio::awaitable<quorl::Result<ExecOutput>> SshConnection::exec(std::string command, std::size_t output_limit) {
    auto start = [command = std::move(command), output_limit](SessionOwner& o, auto abandoned, auto done) mutable {
        o.start_exec(std::move(command), std::move(abandoned), std::move(done), output_limit);
    };
    co_return co_await owner_call<quorl::Result<ExecOutput>>(owner_, std::move(start));
}

asio::awaitable<quorl::Result<std::shared_ptr<InteractiveChannel>>> SshConnection::exec_interactive(
    std::string command) {
    auto inbox = std::make_shared<ChannelInbox>();
    // Shared by the owner's request and the InteractiveChannel returned below, so closing that
    // handle later sets the very flag the owner was given. That is why the flag owner_call offers
    // is left unnamed in the lambda.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t id = owner_->next_channel_id();
    auto start = [command = std::move(command), inbox, id, abandoned](SessionOwner& o, auto, auto done) mutable {
        o.start_interactive(std::move(command), inbox, id, abandoned, std::move(done));
    };
    auto started = co_await owner_call<quorl::Result<void>>(owner_, std::move(start));
    if (!started) {
        // Set before the wake, so the owner finds the flag raised when it looks.
        abandoned->store(true);
        owner_->wake();
        co_return std::move(started).error();
    }
    co_return std::make_shared<InteractiveChannel>(owner_, std::move(inbox), id, std::move(abandoned));
}

asio::awaitable<quorl::Result<void>> SshConnection::upload(std::string content, std::string remote_path) {
    auto start = [content = std::move(content), remote_path = std::move(remote_path)](SessionOwner& o, auto abandoned,
                                                                                      auto done) mutable {
        o.start_upload(std::move(content), std::move(remote_path), std::move(abandoned), std::move(done));
    };
    co_return co_await owner_call<quorl::Result<void>>(owner_, std::move(start));
}

asio::awaitable<quorl::Result<void>> SshConnection::disconnect() {
    // Answers within the lambda itself, so there is no later work that an abandoned flag could
    // stop.
    auto start = [](SessionOwner& o, auto, auto done) { done(o.send_disconnect()); };
    co_return co_await owner_call<quorl::Result<void>>(owner_, std::move(start));
}

// Asks the owner directly, without a round trip through owner_call, so the answer may be outdated
// by the time it is used.
bool SshConnection::is_open() const { return !owner_->ended(); }

}  // namespace quorl::app
