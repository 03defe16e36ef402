// The files that set a directory up for the coding agent: `.mcp.json`, which
// starts the bridge script with node, and a section appended to `CLAUDE.md`.
// The text-building rules are pure functions; write_setup_files does the I/O.
#pragma once

#include <quorl/base/error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::app::api {

inline constexpr std::string_view kClaudeMarker = "Quorl Orchestrator";
extern const std::string_view kClaudeSection;

// The bridge's arguments: script, --port-file, then the workspace pair and
// the session pair when given.
std::vector<std::string> bridge_args(const std::string& bridge, const std::string& port_file,
                                     const std::optional<std::string>& workspace_id,
                                     const std::optional<std::string>& session_id);

// The new `.mcp.json` text. An existing object's other servers and keys are
// kept; `backup` says the existing text was not such an object and must be
// kept aside before it is replaced.
struct McpJsonPlan {
    std::string text;
    bool backup = false;
};
McpJsonPlan plan_mcp_json(const std::optional<std::string>& existing, const std::vector<std::string>& args);

// The new `CLAUDE.md` bytes, or none when the marker is already there. Works
// on bytes: text that is not UTF-8 is kept as it is.
std::optional<std::string> plan_claude_md(std::string_view old);

// White space (Unicode's White_Space property) trimmed off both ends, bytewise.
std::string_view trim_unicode_space(std::string_view s);

// The bridge script below an install or build tree, from the directory of
// our executable: <exe_dir>/../share/quorl/mcp-bridge/index.js.
std::optional<std::filesystem::path> find_bridge(const std::filesystem::path& exe_dir);
std::optional<std::filesystem::path> find_bridge();  // from /proc/self/exe

// Writes both files into cwd; the error's message is the rejection text.
// CLAUDE.md is read first, so an unreadable one leaves both files as they were.
quorl::Result<void> write_setup_files(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace quorl::app::api
