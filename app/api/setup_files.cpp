/*
 * Sets a directory up for the coding agent by planning the new text of .mcp.json and CLAUDE.md
 * from their old bytes and then replacing the files. write_setup_files drives it: it reads both
 * files, passes the bytes to plan_mcp_json and plan_claude_md, and writes what they return. The
 * planners touch no files, so the merge rules can be tested on strings. find_bridge locates the
 * script whose path bridge_args puts first in the argument list stored in .mcp.json.
 */
#include "api/setup_files.hpp"

#include "api/http_server.hpp"

#include <quorl/base/system.hpp>
#include <quorl/base/text.hpp>
#include <quorl/protocol/session.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quorl::app::api {

namespace fs = std::filesystem;

const std::string_view kClaudeSection =
    "## Quorl Orchestrator\n"
    "\n"
    "You are the orchestrator session in Quorl, a terminal management app.\n"
    "You have MCP tools to monitor and control other terminal sessions:\n"
    "\n"
    "- **list_sessions**: See all active terminals with their status (idle/busy/waiting)\n"
    "- **read_terminal**: Read recent output from any session (last 32KB)\n"
    "- **write_terminal**: Send commands/text to any session (append \\n to execute)\n"
    "\n"
    "Use these tools to coordinate work across multiple agent sessions.\n"
    "When asked for a status update, use list_sessions then read_terminal on active ones.\n";

std::vector<std::string> bridge_args(const std::string& bridge, const std::string& port_file,
                                     const std::optional<std::string>& workspace_id,
                                     const std::optional<std::string>& session_id) {
    std::vector<std::string> args{bridge, "--port-file", port_file};
    // A workspace that is given but empty still adds its pair, "--workspace" and "". Only an
    // absent one leaves the option out.
    if (workspace_id) {
        args.emplace_back("--workspace");
        args.push_back(*workspace_id);
    }
    if (session_id) {
        args.emplace_back("--self-session");
        args.push_back(*session_id);
    }
    return args;
}

McpJsonPlan plan_mcp_json(const std::optional<std::string>& existing, const std::vector<std::string>& args) {
    // nlohmann::json keeps object keys in ascending byte order, as the file wants.
    nlohmann::json root = nlohmann::json::object();
    McpJsonPlan plan;
    if (existing) {
        // The strict parse comes first because it turns down text that nlohmann would accept, such
        // as an object with a repeated key, where merging would silently drop one of the values.
        // It also means the throwing parse below gets valid JSON.
        auto strict = quorl::protocol::parse_json_strict(*existing);
        bool usable = strict && strict->is_object();
        if (usable) {
            root = nlohmann::json::parse(*existing);
            // An mcpServers that is not an object cannot take a new entry: indexing a number or an
            // array by key would throw.
            usable = !root.contains("mcpServers") || root["mcpServers"].is_object();
        }
        if (!usable) {
            root = nlohmann::json::object();
            plan.backup = true;
        }
    }
    // Indexing creates mcpServers when it is missing. The quorl entry is replaced as a whole, so
    // old keys inside it do not survive, while its sibling servers stay.
    root["mcpServers"]["quorl"] = nlohmann::json{{"args", args}, {"command", "node"}};
    // The replace handler turns invalid UTF-8, which a path in args may contain, into U+FFFD; the
    // default handler would throw.
    plan.text = root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return plan;
}

namespace {

// The length of a White_Space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::array<std::string_view, 19> multi{
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto m : multi) {
        // substr stops at the end of s, so a sequence cut short there does not match. i itself
        // must be below s.size().
        if (s.substr(i, m.size()) == m) return m.size();
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        const auto n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t cut = 0;
        // A White_Space character is at most 3 bytes long.
        for (std::size_t len = 1; len <= 3 && len <= s.size() && cut == 0; ++len) {
            // The match must reach exactly to the end of s. For "x" followed by E3 80 80, lengths
            // 1 and 2 start on a continuation byte and fail, and length 3 matches, leaving "x".
            if (space_at(s, s.size() - len) == len) cut = len;
        }
        if (cut == 0) break;
        s.remove_suffix(cut);
    }
    return s;
}

std::optional<std::string> plan_claude_md(std::string_view old) {
    // kClaudeSection contains the marker itself, so a second set-up finds it and adds nothing.
    if (old.find(kClaudeMarker) != std::string_view::npos) return std::nullopt;
    const auto body = trim_unicode_space(old);
    // An empty old text leaves no blank lines before the section.
    if (body.empty()) return std::string(kClaudeSection);
    std::string out(body);
    out += "\n\n";
    out += kClaudeSection;
    return out;
}

std::optional<fs::path> find_bridge(const fs::path& exe_dir) {
    if (exe_dir.empty()) return std::nullopt;
    // The ".." is removed by text alone, so /opt/q/bin gives /opt/q/share/... even if bin does not
    // exist.
    const fs::path p = (exe_dir / ".." / "share" / "quorl" / "mcp-bridge" / "index.js").lexically_normal();
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

std::optional<fs::path> find_bridge() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return find_bridge(exe.parent_path());
}

namespace {

struct ReadOutcome {
    int err = 0;  // 0, or errno (ENOENT included)
    std::string bytes;
};

ReadOutcome read_bytes(const fs::path& path) {
    ReadOutcome out;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. A directory opens
    // without error here and fails at the read with EISDIR.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Bytes read before the failure stay in out.bytes, so callers must look at err first.
            out.err = errno;
            break;
        }
    }
    ::close(fd);
    return out;
}

// Replaces a file as a whole (a reader never sees half of it), keeping the
// old file's permission bits; a new file gets 0644.
quorl::Result<void> replace_file(const fs::path& path, std::string_view text) {
    struct stat st {};
    // The mode is taken before the write, while path still names the old file. The mask 07777
    // keeps the set-id and sticky bits as well.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    auto written = quorl::write_file_atomic(path, text);
    if (!written) {
        // write_file_atomic reports strerror's text; callers show the errno form.
        const int err = errno != 0 ? errno : EIO;
        return quorl::Error(os_error_text(err));
    }
    ::chmod(path.c_str(), mode);
    return {};
}

}  // namespace

quorl::Result<void> write_setup_files(const fs::path& cwd, const std::vector<std::string>& args) {
    const fs::path claude = cwd / "CLAUDE.md";
    auto old_claude = read_bytes(claude);
    if (old_claude.err && old_claude.err != ENOENT) {
        return quorl::Error("Failed to write CLAUDE.md: " + os_error_text(old_claude.err));
    }

    const fs::path mcp = cwd / ".mcp.json";
    // This read also comes before the first write, so an unreadable .mcp.json leaves both files as
    // they were.
    auto old_mcp = read_bytes(mcp);
    if (old_mcp.err && old_mcp.err != ENOENT) {
        return quorl::Error("Failed to write .mcp.json: " + os_error_text(old_mcp.err));
    }
    // A missing file becomes nullopt and needs no backup. An existing but empty file is passed on
    // as "", which is not an object, so it is backed up.
    auto plan = plan_mcp_json(old_mcp.err ? std::nullopt : std::optional<std::string>(old_mcp.bytes), args);
    if (plan.backup) {
        // The copy is made before .mcp.json is replaced, and a failure here returns with the
        // original still in place. A .mcp.json.bak from an earlier run is overwritten.
        if (auto kept = replace_file(cwd / ".mcp.json.bak", old_mcp.bytes); !kept) {
            return quorl::Error("Failed to write .mcp.json: " + kept.error().message());
        }
    }
    if (auto w = replace_file(mcp, plan.text); !w) return quorl::Error("Failed to write .mcp.json: " + w.error().message());

    // A missing CLAUDE.md has empty bytes here and so gets the section alone. If this write fails,
    // .mcp.json has already been replaced.
    if (auto content = plan_claude_md(old_claude.bytes)) {
        if (auto w = replace_file(claude, *content); !w) {
            return quorl::Error("Failed to write CLAUDE.md: " + w.error().message());
        }
    }
    return {};
}

}  // namespace quorl::app::api
