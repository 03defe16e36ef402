// The orchestrator routes a coding agent's bridge calls:
//   GET  /orchestrator/sessions[?workspace=]        the registered sessions
//   GET  /orchestrator/read/{session_id}[?workspace=] the last 32 KiB of output
//   POST /orchestrator/write/{session_id}[?workspace=] {"text": ...} typed in
// The registry lock is held only to list or read; never across a write.
#pragma once

#include "api/http_server.hpp"

#include <quorl/protocol/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorl::app {
class OrchestratorState;
class DaemonClient;
}  // namespace quorl::app

namespace quorl::app::api {

// Types bytes into a remote session (the remote session manager's write);
// its error's message is the answer's text.
using RemoteWriter = std::function<boost::asio::awaitable<quorl::Result<void>>(quorl::protocol::Uuid,
                                                                              std::vector<std::uint8_t>)>;

struct OrchestratorServices {
    std::shared_ptr<OrchestratorState> registry;
    std::shared_ptr<DaemonClient> daemon;
    // Empty: no remote session exists, every remote write is "Session not found".
    RemoteWriter remote_write;
};

Router orchestrator_router(OrchestratorServices services);

// The text's bytes with every line feed turned into a carriage return.
std::vector<std::uint8_t> terminal_input(std::string_view text);

// How much of a session's output the read route returns.
inline constexpr std::size_t kReadBytes = 32'768;

}  // namespace quorl::app::api
