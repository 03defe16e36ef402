/*
 * Builds single-quoted shell words; shell_quote passes what follows a leading ~/ to single_quote.
 */
#include "quorl/base/shell_quote.hpp"

namespace quorl {

std::string single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// A bare ~ or ~user/x is quoted whole; empty text becomes ''.
std::string shell_quote(std::string_view text) {
    if (text.starts_with("~/")) return "~/" + single_quote(text.substr(2));
    return single_quote(text);
}

}  // namespace quorl
