#include "codec.hpp"
#include "quorl/protocol/event.hpp"
#include "quorl/protocol/message.hpp"

namespace quorl::protocol {

Result<Request> decode_request(std::span<const std::uint8_t>) { return Error("not implemented"); }
Result<Response> decode_response(std::span<const std::uint8_t>) { return Error("not implemented"); }
Result<Event> decode_event(std::span<const std::uint8_t>) { return Error("not implemented"); }
Result<SessionInfo> decode_session_info(std::span<const std::uint8_t>) { return Error("not implemented"); }
Result<SessionKind> decode_session_kind(std::span<const std::uint8_t>) { return Error("not implemented"); }
Result<nlohmann::ordered_json> parse_json_strict(std::string_view) { return Error("not implemented"); }
Result<SessionInfo> session_info_from_json(const nlohmann::ordered_json&) { return Error("not implemented"); }
Result<SessionInfo> session_info_from_json_text(std::string_view) { return Error("not implemented"); }
Result<SessionKind> session_kind_from_json(const nlohmann::ordered_json&) { return Error("not implemented"); }

}  // namespace quorl::protocol
