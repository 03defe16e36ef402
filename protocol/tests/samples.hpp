// Test helper: the one session record the fixed vectors and JSON texts describe.
#pragma once

#include "quorl/protocol/protocol.hpp"

namespace quorl::test {

// "dev", local, /bin/zsh, running, pid 4242, created 2025-01-02T03:04:05Z and
// active a quarter second later.
inline protocol::SessionInfo dev_session() {
    protocol::SessionInfo s;
    s.id = protocol::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
    s.name = "dev";
    s.host_id = "local";
    s.shell = "/bin/zsh";
    s.status = protocol::SessionStatus::Running;
    s.created_at = protocol::Timestamp::parse_rfc3339("2025-01-02T03:04:05Z").value();
    s.last_activity = protocol::Timestamp{s.created_at.nanos + 250'000'000};
    s.pid = 4242;
    return s;
}

}  // namespace quorl::test
