// Request (client to daemon) and Response (daemon to client): tagged unions
// written as one MessagePack array ["Variant", fields...]; Response::Error is
// the map {"type": "Error", "<ErrorVariant>": [text]}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorl/base/error.hpp"
#include "quorl/protocol/error.hpp"
#include "quorl/protocol/session.hpp"
#include "quorl/protocol/uuid.hpp"
#include "quorl/base/secret.hpp"

namespace quorl::protocol {

// Ctrl-\ (FS): detaches an interactive attach, and ends a terminal attach
// (Request::SessionAttachTerminal) where the daemon reads it.
inline constexpr std::uint8_t kDetachKey = 0x1c;

struct Request {
    struct SessionCreate {
        protocol::SessionCreate params;
        friend bool operator==(const SessionCreate&, const SessionCreate&) = default;
    };
    struct SessionList {
        friend bool operator==(const SessionList&, const SessionList&) = default;
    };
    struct SessionAttach {
        Uuid session_id;
        std::uint64_t history_bytes = 0;
        friend bool operator==(const SessionAttach&, const SessionAttach&) = default;
    };
    struct SessionDetach {
        Uuid session_id;
        friend bool operator==(const SessionDetach&, const SessionDetach&) = default;
    };
    struct SessionWrite {
        Uuid session_id;
        std::vector<std::uint8_t> data;
        friend bool operator==(const SessionWrite&, const SessionWrite&) = default;
    };
    struct SessionResize {
        Uuid session_id;
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        friend bool operator==(const SessionResize&, const SessionResize&) = default;
    };
    struct SessionKill {
        Uuid session_id;
        std::optional<std::int32_t> signal;  // carried, never acted on
        friend bool operator==(const SessionKill&, const SessionKill&) = default;
    };
    struct SessionRename {
        Uuid session_id;
        std::string name;
        friend bool operator==(const SessionRename&, const SessionRename&) = default;
    };
    struct SessionHistory {
        Uuid session_id;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        friend bool operator==(const SessionHistory&, const SessionHistory&) = default;
    };
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct DaemonStatus {
        friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
    };
    struct Auth {
        Secret token;  // formats as nothing, so it never reaches a log line
        friend bool operator==(const Auth&, const Auth&) = default;
    };
    // An attach that hands the daemon the client's terminal: its frame comes
    // with the terminal's descriptor (SCM_RIGHTS), and the daemon writes the
    // history and the output to it and reads the keys from it, until the
    // session ends, the detach key, a SessionDetach or the connection's end.
    struct SessionAttachTerminal {
        Uuid session_id;
        std::uint64_t history_bytes = 0;
        friend bool operator==(const SessionAttachTerminal&, const SessionAttachTerminal&) = default;
    };

    // Order is the wire index.
    using Variant = std::variant<SessionCreate, SessionList, SessionAttach, SessionDetach, SessionWrite,
                                 SessionResize, SessionKill, SessionRename, SessionHistory, Ping, DaemonStatus,
                                 Auth, SessionAttachTerminal>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Request>)
    Request(T&& v) : value(std::forward<T>(v)) {}

    template <class T> bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const noexcept { return std::get_if<T>(&value); }
    template <class T> T* get_if() noexcept { return std::get_if<T>(&value); }

    // "SessionCreate" ... "SessionAttachTerminal"
    std::string_view variant_name() const noexcept;

    friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
    struct SessionCreated {
        SessionInfo info;
        friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
    };
    struct SessionList {
        std::vector<SessionInfo> sessions;
        friend bool operator==(const SessionList&, const SessionList&) = default;
    };
    struct SessionAttached {
        Uuid session_id;
        friend bool operator==(const SessionAttached&, const SessionAttached&) = default;
    };
    struct SessionDetached {
        friend bool operator==(const SessionDetached&, const SessionDetached&) = default;
    };
    struct Written {
        std::uint64_t bytes = 0;
        friend bool operator==(const Written&, const Written&) = default;
    };
    struct Resized {
        friend bool operator==(const Resized&, const Resized&) = default;
    };
    struct SessionKilled {
        friend bool operator==(const SessionKilled&, const SessionKilled&) = default;
    };
    struct SessionRenamed {
        friend bool operator==(const SessionRenamed&, const SessionRenamed&) = default;
    };
    struct HistoryChunk {
        std::vector<std::uint8_t> data;
        std::uint64_t offset = 0;
        std::uint64_t total = 0;
        friend bool operator==(const HistoryChunk&, const HistoryChunk&) = default;
    };
    struct Pong {
        std::uint64_t uptime_secs = 0;
        std::uint64_t session_count = 0;
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct DaemonStatus {
        std::string version;
        std::uint64_t uptime_secs = 0;
        std::uint64_t session_count = 0;
        std::uint32_t pid = 0;
        friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
    };
    struct AuthOk {
        friend bool operator==(const AuthOk&, const AuthOk&) = default;
    };
    struct Error {
        QuorlError error;
        friend bool operator==(const Error&, const Error&) = default;
    };

    // Order is the wire index.
    using Variant = std::variant<SessionCreated, SessionList, SessionAttached, SessionDetached, Written, Resized,
                                 SessionKilled, SessionRenamed, HistoryChunk, Pong, DaemonStatus, AuthOk, Error>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Response>)
    Response(T&& v) : value(std::forward<T>(v)) {}
    // A QuorlError answers as Response::Error.
    Response(QuorlError error) : value(Error{std::move(error)}) {}

    template <class T> bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const noexcept { return std::get_if<T>(&value); }
    template <class T> T* get_if() noexcept { return std::get_if<T>(&value); }

    std::string_view variant_name() const noexcept;

    friend bool operator==(const Response&, const Response&) = default;
};

// Encoders fail only for a path that is not valid UTF-8 (kInvalidPathUtf8).
Result<std::vector<std::uint8_t>> encode_request(const Request& request);
Result<std::vector<std::uint8_t>> encode_response(const Response& response);

// Decoders read the payload's first value and ignore any bytes behind it. The
// error message is the decode text ("missing field `type`", ...); the daemon
// sends it back inside "Decode error: {}".
Result<Request> decode_request(std::span<const std::uint8_t> payload);
Result<Response> decode_response(std::span<const std::uint8_t> payload);

}  // namespace quorl::protocol
