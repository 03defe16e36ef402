#include "permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorl::shell {
namespace {

constexpr std::string_view kPrefix = "plugin:";

}  // namespace

bool is_shell_command(std::string_view command) { return command.starts_with(kPrefix); }

std::string permission_denied_text(std::string_view command) {
    return std::string(command) + " not allowed by the application's permissions";
}

bool opener_scope_allows(std::string_view url) {
    // Patterns "mailto:*", "tel:*", "http://*", "https://*"; schemes compare
    // without regard to case, as URLs define them.
    static constexpr std::array<std::string_view, 4> prefixes{"mailto:", "tel:", "http://", "https://"};
    // Control characters never belong in a link handed to another program.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
    for (auto p : prefixes) {
        if (url.size() < p.size()) continue;
        bool same = true;
        for (size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) same = false;
        if (same) return true;
    }
    return false;
}

std::string opener_refused_text(std::string_view url) {
    return "Not allowed to open url " + std::string(url);
}

}  // namespace quorl::shell
