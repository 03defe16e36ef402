#include "remote/remote_session_manager.hpp"

namespace quorl::app {

namespace asio = boost::asio;

RemoteSessionManager::RemoteSessionManager(RemoteOptions options, RemoteWiring wiring)
    : options_(std::move(options)),
      connections_(wiring.connections ? std::move(wiring.connections)
                                      : std::make_shared<ConnectionCache>(ConnectionOptions(options_))),
      deployer_(wiring.deployer ? std::move(wiring.deployer) : std::make_shared<DaemonDeployer>(options_.deploy)),
      orchestrator_(wiring.orchestrator ? std::move(wiring.orchestrator) : make_slot<OrchestratorState>()) {
    // A replaced connection takes the host's SFTP session with it.
    connections_->add_drop_listener([sftp = sftp_](const std::string& host_id) -> asio::awaitable<void> {
        auto g = co_await sftp->mu.scoped_lock();
        sftp->map.erase(host_id);
    });
}

asio::awaitable<LockedMap<RemoteSessionManager::SftpMap>> RemoteSessionManager::sftp_sessions() {
    auto g = co_await sftp_->mu.scoped_lock();
    co_return LockedMap<SftpMap>{std::move(g), sftp_->map};
}

}  // namespace quorl::app
