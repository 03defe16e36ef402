/*
 * Assembles the manager from the parts it is lent and makes each missing one itself; options_ is
 * initialised first, because the default cache and deployer are built from it.
 */
#include "remote/remote_session_manager.hpp"

namespace quorl::app {

namespace asio = boost::asio;

RemoteSessionManager::RemoteSessionManager(RemoteOptions options, RemoteWiring wiring)
    : options_(std::move(options)),
      connections_(wiring.connections ? std::move(wiring.connections)
                                      : std::make_shared<ConnectionCache>(ConnectionOptions(options_))),
      deployer_(wiring.deployer ? std::move(wiring.deployer) : std::make_shared<DaemonDeployer>(options_.deploy)),
      orchestrator_(wiring.orchestrator ? std::move(wiring.orchestrator) : make_slot<OrchestratorState>()) {}

}  // namespace quorl::app
