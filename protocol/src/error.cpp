/*
 * Turns an error kind and its text into the strings shown to people and used on the wire, and
 * finds a kind again from its wire name. A single constant table, indexed by the numeric value of
 * the kind, feeds all of these functions.
 */
#include "quorl/protocol/error.hpp"

#include "text.hpp"

#include <array>

namespace quorl::protocol {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view field;
    std::string_view prefix;  // display template up to the text
};

// Rows must stand in the order of the Kind enumerators, since the index is the only link between
// them.
constexpr std::array<KindInfo, QuorlError::kind_count> kKinds{{
    {"SessionNotFound", "session_id", "session not found: "},
    {"SessionAlreadyExists", "name", "session already exists: "},
    {"PtySpawnFailed", "reason", "failed to spawn PTY: "},
    {"SessionNotAttached", "session_id", "session is not attached: "},
    {"SessionExited", "session_id", "session has exited: "},
    {"HostNotFound", "host_id", "host not found: "},
    {"ConnectionFailed", "reason", "connection failed: "},
    {"PermissionDenied", "reason", "permission denied: "},
    {"Internal", "reason", "internal error: "},
}};

const KindInfo& info(QuorlError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

std::string_view QuorlError::variant_name(Kind kind) noexcept { return info(kind).name; }

// Exact, case-sensitive match; an unknown name gives nullopt, and the caller decides what that
// means.
std::optional<QuorlError::Kind> QuorlError::kind_from_name(std::string_view name) noexcept {
    for (std::size_t k = 0; k < kKinds.size(); ++k)
        if (kKinds[k].name == name) return static_cast<Kind>(k);
    return std::nullopt;
}

std::string_view QuorlError::field_name() const noexcept { return info(kind_).field; }

std::string QuorlError::display() const {
    std::string s(info(kind_).prefix);
    s += text_;
    return s;
}

// For SessionNotFound the shape is SessionNotFound { session_id: ... }, with the text passed
// through quote_text.
std::string QuorlError::debug() const {
    std::string s(variant_name());
    s += " { ";
    s += field_name();
    s += ": ";
    s += detail::quote_text(text_);
    s += " }";
    return s;
}

}  // namespace quorl::protocol
