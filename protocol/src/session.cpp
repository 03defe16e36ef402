/*
 * Turns session records, kinds and templates into ordered JSON, names the session states and
 * supplies the built-in templates. A record or template has its working directory checked through
 * path_json first, and an error there goes back before any object is built. ordered_json keeps
 * insertion order, so the order of the assignments is the order of the keys in the output.
 */
#include "quorl/protocol/session.hpp"

#include <array>
#include <cstdlib>

#include "quorl/protocol/msgpack.hpp"
#include "quorl/base/system.hpp"

namespace quorl::protocol {

namespace {

struct StatusNames {
    std::string_view wire, display;
};
// Indexed by the numeric value of SessionStatus, without a range check: the rows must stay in the
// order of the enum, and a new status needs its row here.
constexpr std::array<StatusNames, 4> kStatus{{
    {"running", "Running"},
    {"idle", "Idle"},
    {"exited", "Exited"},
    {"suspended", "Suspended"},
}};

// No path gives JSON null, but a path that is not UTF-8 is an error, so the two cases stay
// distinct for the caller.
Result<nlohmann::ordered_json> path_json(const std::optional<std::filesystem::path>& p) {
    if (!p) return nlohmann::ordered_json(nullptr);
    if (!is_utf8(p->native())) return Error(std::string(kInvalidPathUtf8));
    return nlohmann::ordered_json(p->native());
}

}  // namespace

std::string_view wire_name(SessionStatus status) noexcept { return kStatus[static_cast<std::size_t>(status)].wire; }

std::string_view display_name(SessionStatus status) noexcept {
    return kStatus[static_cast<std::size_t>(status)].display;
}

// The match is exact and case-sensitive: "exited" gives the third status, "Exited" gives nullopt.
std::optional<SessionStatus> status_from_wire_name(std::string_view name) noexcept {
    for (std::size_t k = 0; k < kStatus.size(); ++k)
        if (kStatus[k].wire == name) return static_cast<SessionStatus>(k);
    return std::nullopt;
}

SessionTemplate SessionTemplate::shell(const char* shell_env) {
    SessionTemplate t;
    t.id = "shell";
    t.name = "Shell";
    t.command = default_shell(shell_env);
    t.kind = SessionKind::shell();
    t.icon = "terminal";
    t.description = "Default shell session";
    return t;
}

SessionTemplate SessionTemplate::shell() { return shell(std::getenv("SHELL")); }

namespace {
// A built-in agent: its id is also its agent kind.
SessionTemplate agent_template(std::string id, std::string name, std::string command, std::string icon,
                               std::string description) {
    SessionTemplate t;
    // The kind copies the id before the next line moves it away; in the other order it would be
    // built from a moved-from string.
    t.kind = SessionKind::agent(id);
    t.id = std::move(id);
    t.name = std::move(name);
    t.command = std::move(command);
    t.icon = std::move(icon);
    t.description = std::move(description);
    return t;
}
}  // namespace

SessionTemplate SessionTemplate::claude_code() {
    return agent_template("claude-code", "Claude Code", "claude", "brain", "Claude Code AI assistant");
}

SessionTemplate SessionTemplate::codex() {
    return agent_template("codex", "Codex", "codex", "code", "OpenAI Codex agent");
}

std::vector<SessionTemplate> SessionTemplate::builtins() { return {shell(), claude_code(), codex()}; }

nlohmann::ordered_json to_json(const SessionKind& kind) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // A null pointer means the kind is not an agent, and the object then has no template key at
    // all.
    if (auto* a = kind.agent_template()) {
        j["type"] = "Agent";
        j["template"] = *a;
    } else {
        j["type"] = "Shell";
    }
    return j;
}

Result<nlohmann::ordered_json> to_json(const SessionInfo& s) {
    auto cwd = path_json(s.cwd);
    if (!cwd) return std::move(cwd).error();
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.id.to_string();
    j["name"] = s.name;
    j["host_id"] = s.host_id;
    j["shell"] = s.shell;
    j["cwd"] = std::move(*cwd);
    j["status"] = wire_name(s.status);
    j["kind"] = to_json(s.kind);
    j["created_at"] = s.created_at.to_rfc3339();
    j["last_activity"] = s.last_activity.to_rfc3339();
    // Both branches are wrapped in ordered_json to share one type. A missing pid is written as
    // null, so the key is present either way.
    j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
    j["exit_code"] = s.exit_code ? nlohmann::ordered_json(*s.exit_code) : nlohmann::ordered_json(nullptr);
    j["tags"] = s.tags;
    return j;
}

Result<nlohmann::ordered_json> to_json(const SessionTemplate& t) {
    auto cwd = path_json(t.cwd);
    if (!cwd) return std::move(cwd).error();
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["command"] = t.command;
    j["args"] = t.args;
    // Started as an object, since a default JSON value is null: an empty environment must come out
    // as {}.
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const auto& [k, v] : t.env) env[k] = v;
    j["env"] = std::move(env);
    j["cwd"] = std::move(*cwd);
    j["kind"] = to_json(t.kind);
    j["icon"] = t.icon;
    j["description"] = t.description;
    return j;
}

Result<nlohmann::ordered_json> to_json(const std::vector<SessionTemplate>& templates) {
    // Likewise, no templates must give [] and not null. The first template that fails ends the
    // loop and its error replaces the whole list.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& t : templates) {
        auto j = to_json(t);
        if (!j) return std::move(j).error();
        arr.push_back(std::move(*j));
    }
    return arr;
}

// The one error returned here is a working directory that is not UTF-8. Pretty output is indented
// by 2, while -1 puts everything on one line.
Result<std::string> session_info_to_json_text(const SessionInfo& info, bool pretty) {
    auto j = to_json(info);
    if (!j) return std::move(j).error();
    // Texts are known UTF-8 only where we checked; replace rather than throw.
    return j->dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorl::protocol
