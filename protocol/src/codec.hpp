// Internal helpers shared by the encoders and decoders.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorl/protocol/msgpack.hpp"
#include "quorl/protocol/session.hpp"

namespace quorl::protocol::detail {

// Thrown inside an encoder for a path that is not UTF-8; caught at the API.
struct EncodeFailure {};
// Thrown inside a decoder with the full decode text; caught at the API.
struct DecodeFailure {
    std::string message;
};

// The requests and events every peer knows; the ones after them (the
// terminal attach) are taken by name only.
inline constexpr std::size_t kListedRequests = 12;
inline constexpr std::size_t kListedEvents = 3;
std::span<const std::string_view> request_names();
std::span<const std::string_view> response_names();
std::span<const std::string_view> event_names();

void write_path(msgpack::Writer& w, const std::optional<std::filesystem::path>& p);
void write_kind(msgpack::Writer& w, const SessionKind& kind);
void write_session_info_fields(msgpack::Writer& w, const SessionInfo& s);
void write_session_create_fields(msgpack::Writer& w, const SessionCreate& c);

// Decoding of the records, shared by the message decoders.
SessionInfo read_session_info(const msgpack::Value& v);
SessionKind read_session_kind(const msgpack::Value& v);

}  // namespace quorl::protocol::detail
