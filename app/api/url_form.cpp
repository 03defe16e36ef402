/*
 * Decodes percent escapes and splits query strings into key and value pairs. The form parser cuts
 * at the separators first and decodes each part afterwards, so an escaped & or = stays inside its
 * key or value. One bad escape rejects the whole input.
 */
#include "api/url_form.hpp"

#include <algorithm>

namespace quorl::app::api {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside the string: "a%4" has i = 1 and size 3, so 3 >= 3 rejects
        // it.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string piece(query.substr(0, amp));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Done before decoding so that an escaped plus survives: "a+b%2B" becomes "a b+".
        std::replace(piece.begin(), piece.end(), '+', ' ');
        const auto eq = piece.find('=');
        // Without '=', eq is npos and the whole piece is the key. "a=b=c" splits at the first '='
        // into "a" and "b=c".
        auto key = percent_decode(std::string_view(piece).substr(0, eq));
        auto value = eq == std::string::npos ? std::optional<std::string>("")
                                             : percent_decode(std::string_view(piece).substr(eq + 1));
        if (!key || !value) return std::nullopt;
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace quorl::app::api
