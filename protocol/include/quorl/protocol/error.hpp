// QuorlError: the protocol's closed error set, carried in Response::Error and
// returned by the frame operations. Every variant holds exactly one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorl/base/error.hpp"

namespace quorl::protocol {

class QuorlError {
public:
    // Order is the wire index.
    enum class Kind : std::uint8_t {
        SessionNotFound = 0,
        SessionAlreadyExists = 1,
        PtySpawnFailed = 2,
        SessionNotAttached = 3,
        SessionExited = 4,
        HostNotFound = 5,
        ConnectionFailed = 6,
        PermissionDenied = 7,
        Internal = 8,
    };
    static constexpr std::size_t kind_count = 9;

    QuorlError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static QuorlError session_not_found(std::string session_id) { return {Kind::SessionNotFound, std::move(session_id)}; }
    static QuorlError session_already_exists(std::string name) { return {Kind::SessionAlreadyExists, std::move(name)}; }
    static QuorlError pty_spawn_failed(std::string reason) { return {Kind::PtySpawnFailed, std::move(reason)}; }
    static QuorlError session_not_attached(std::string session_id) { return {Kind::SessionNotAttached, std::move(session_id)}; }
    static QuorlError session_exited(std::string session_id) { return {Kind::SessionExited, std::move(session_id)}; }
    static QuorlError host_not_found(std::string host_id) { return {Kind::HostNotFound, std::move(host_id)}; }
    static QuorlError connection_failed(std::string reason) { return {Kind::ConnectionFailed, std::move(reason)}; }
    static QuorlError permission_denied(std::string reason) { return {Kind::PermissionDenied, std::move(reason)}; }
    static QuorlError internal(std::string reason) { return {Kind::Internal, std::move(reason)}; }

    Kind kind() const noexcept { return kind_; }
    // The variant's one field (session id, name, host id or reason).
    const std::string& text() const noexcept { return text_; }

    // "SessionNotFound", ... "Internal"
    std::string_view variant_name() const noexcept { return variant_name(kind_); }
    static std::string_view variant_name(Kind kind) noexcept;
    static std::optional<Kind> kind_from_name(std::string_view name) noexcept;
    // "session_id", "name", "reason" or "host_id"
    std::string_view field_name() const noexcept;

    // What people see: "session not found: <text>", the text unquoted.
    std::string display() const;
    // Developer form: SessionNotFound { session_id: "abc" }
    std::string debug() const;

    // The error as one link of the project's error chain (message = display).
    quorl::Error to_error() const { return quorl::Error(display()); }

    friend bool operator==(const QuorlError&, const QuorlError&) = default;

private:
    Kind kind_;
    std::string text_;
};

// What a QuorlResult throws when its value is taken anyway.
inline quorl::Error as_exception(const QuorlError& e) { return e.to_error(); }

// Result of the frame operations: a value or a QuorlError (always Internal
// from the codec); to_result() turns it into the project-wide Result.
template <class T>
using QuorlResult = quorl::BasicResult<T, QuorlError>;

}  // namespace quorl::protocol

template <>
struct fmt::formatter<quorl::protocol::QuorlError> : fmt::formatter<std::string_view> {
    auto format(const quorl::protocol::QuorlError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
