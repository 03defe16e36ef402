/*
 * Builds the fragments of decode error texts: found floats, found strings and lists of accepted
 * names.
 */
#include "text.hpp"

#include <fmt/format.h>

#include "quorl/protocol/msgpack.hpp"

namespace quorl::protocol::detail {

std::string describe_float(double f) {
    std::string s = fmt::format("{}", f);
    // fmt prints 2.0 as "2", which would read as an integer. A point, an exponent, or the letters
    // of inf and nan show that nothing need be added.
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return "floating point `" + s + "`";
}

std::string quote_text(std::string_view s) {
    std::string q = "\"";
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 passes
    // unchanged.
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
