// Session records shared by the daemon, the app and the front end:
// SessionInfo, SessionStatus, SessionCreate, SessionKind and SessionTemplate,
// with their MessagePack and JSON forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorl/base/error.hpp"
#include "quorl/protocol/timestamp.hpp"
#include "quorl/protocol/uuid.hpp"

namespace quorl::protocol {

// Environment variables; the wire gives maps no order, we keep them sorted.
using EnvMap = std::map<std::string, std::string>;

// Writers fail with this message for a path that is not valid UTF-8.
inline constexpr std::string_view kInvalidPathUtf8 = "path contains invalid UTF-8 characters";

enum class SessionStatus : std::uint8_t { Running = 0, Idle = 1, Exited = 2, Suspended = 3 };

// "running", "idle", "exited", "suspended": the only form on both wires.
std::string_view wire_name(SessionStatus status) noexcept;
// "Running", "Idle", "Exited", "Suspended": the form for people.
std::string_view display_name(SessionStatus status) noexcept;
std::optional<SessionStatus> status_from_wire_name(std::string_view name) noexcept;

struct SessionKind {
    struct Shell {
        friend bool operator==(const Shell&, const Shell&) = default;
    };
    struct Agent {
        std::string template_id;  // "template" on the wire
        friend bool operator==(const Agent&, const Agent&) = default;
    };

    std::variant<Shell, Agent> value;

    SessionKind() = default;
    SessionKind(Shell s) : value(s) {}
    SessionKind(Agent a) : value(std::move(a)) {}
    static SessionKind shell() { return SessionKind(Shell{}); }
    static SessionKind agent(std::string template_id) { return SessionKind(Agent{std::move(template_id)}); }

    bool is_shell() const noexcept { return value.index() == 0; }
    // The template id of an Agent kind, null for Shell.
    const std::string* agent_template() const noexcept {
        auto* a = std::get_if<Agent>(&value);
        return a ? &a->template_id : nullptr;
    }

    friend bool operator==(const SessionKind&, const SessionKind&) = default;
};

struct SessionInfo {
    Uuid id;
    std::string name;
    std::string host_id;
    std::string shell;
    std::optional<std::filesystem::path> cwd;
    SessionStatus status = SessionStatus::Running;
    SessionKind kind;
    Timestamp created_at;
    Timestamp last_activity;
    std::optional<std::uint32_t> pid;
    std::optional<std::int32_t> exit_code;
    std::vector<std::string> tags;

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionCreate {
    std::optional<std::string> name;
    std::optional<std::string> shell;
    std::optional<std::filesystem::path> cwd;
    EnvMap env;
    SessionKind kind;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;

    friend bool operator==(const SessionCreate&, const SessionCreate&) = default;
};

struct SessionTemplate {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    EnvMap env;
    std::optional<std::filesystem::path> cwd;
    SessionKind kind;
    std::string icon;
    std::string description;

    // Built-ins. shell() reads SHELL now; the pure overload takes its value
    // (null when unset). Unset or not UTF-8: the passwd login shell, else
    // "/bin/sh".
    static SessionTemplate shell();
    static SessionTemplate shell(const char* shell_env);
    static SessionTemplate claude_code();
    static SessionTemplate codex();
    // shell, claude-code, codex; fresh values, SHELL read once per call.
    static std::vector<SessionTemplate> builtins();

    friend bool operator==(const SessionTemplate&, const SessionTemplate&) = default;
};

// ---- MessagePack (positional form) ----------------------------------------
// The record alone, as in each element of Response::SessionList's list.
Result<std::vector<std::uint8_t>> encode_session_info(const SessionInfo& info);
Result<SessionInfo> decode_session_info(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_session_kind(const SessionKind& kind);
Result<SessionKind> decode_session_kind(std::span<const std::uint8_t> payload);

// ---- JSON ------------------------------------------------------------------
// Keys in field order. Fails only for a cwd that is not valid UTF-8.
Result<nlohmann::ordered_json> to_json(const SessionInfo& info);
nlohmann::ordered_json to_json(const SessionKind& kind);
Result<nlohmann::ordered_json> to_json(const SessionTemplate& tmpl);
Result<nlohmann::ordered_json> to_json(const std::vector<SessionTemplate>& templates);

// Compact (no white space) or indented by two spaces, as the command line prints.
Result<std::string> session_info_to_json_text(const SessionInfo& info, bool pretty = false);

// Parses one complete JSON text, refusing duplicate object keys anywhere.
Result<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// From a parsed value (object, or array of twelve values in field order).
Result<SessionInfo> session_info_from_json(const nlohmann::ordered_json& value);
// From text: parse_json_strict, then the above.
Result<SessionInfo> session_info_from_json_text(std::string_view text);
Result<SessionKind> session_kind_from_json(const nlohmann::ordered_json& value);

}  // namespace quorl::protocol
