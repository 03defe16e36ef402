#include "text.hpp"

#include <fmt/format.h>

#include "quorl/protocol/msgpack.hpp"

namespace quorl::protocol::detail {

std::string describe_float(double f) {
    std::string s = fmt::format("{}", f);
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return "floating point `" + s + "`";
}

std::string quote_text(std::string_view s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        case '\0': q += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) q += fmt::format("\\u{{{:x}}}", c);
            else q.push_back(static_cast<char>(c));
        }
    }
    q.push_back('"');
    return q;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Longest valid sequence starting here (1 to 4 bytes).
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            if (msgpack::is_utf8(s.substr(i, len))) {
                n = len;
                break;
            }
        }
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Skip the maximal invalid prefix of one would-be sequence.
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80 &&
                   !msgpack::is_utf8(s.substr(i, 1)))
                ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string variant_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string s = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) s += ", ";
        s += fmt::format("`{}`", names[k]);
    }
    return s;
}

}  // namespace quorl::protocol::detail
