/*
 * Turns version text into a Version and ranks two of them. Parsing peels the text from the outside
 * in: a leading "v", build metadata, the pre-release part, then exactly three numbers. The helpers
 * work on views into the caller's text, and only the pre-release identifiers are copied into the
 * result. Comparison leans on the parser having refused leading zeros.
 */
#include "update/version.hpp"

#include <charconv>

namespace quorl::update {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "0" passes but "01" does not, and a number too large for unsigned long long gives none instead
// of wrapping.
std::optional<unsigned long long> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and callers can reject the gap. The
// views are valid only while the text behind s lives.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    // Build metadata goes first because it may contain a dash: in "1.2.3+a-b" the dash must not
    // start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Only the first dash separates; "1.2.3-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        // Refuses "1.2.3-" here, since an empty pre means "no pre-release" further down.
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    Version v;
    auto ma = numeric(core[0]), mi = numeric(core[1]), pa = numeric(core[2]);
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            // "rc.01" is refused, while "0a" is fine because it is not all digits.
            if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.prerelease.emplace_back(id);
        }
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above any of its pre-releases.
    if (a.prerelease.empty() || b.prerelease.empty())
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
    for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const auto &x = a.prerelease[i], &y = b.prerelease[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Numeric identifiers stay text, so their length is unlimited. Without leading zeros
            // the longer one is larger: "9" ranks below "10", which plain string order would
            // reverse.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank lower
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list wins: "rc" ranks below "rc.1".
    if (a.prerelease.size() == b.prerelease.size()) return 0;
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace quorl::update
