/*
 * Turns a workspace id into a window label of limited length and into a page address that carries
 * the id as an encoded query value.
 */
#include "core/window_rules.hpp"

#include <algorithm>
#include <cstdio>

namespace quorl::app {

std::string workspace_window_label(std::string_view workspace_id) {
    std::string label = "quorl-";
    // The prefix counts towards the 32, so 26 characters of the id remain: a UUID of 32 hex digits
    // loses its last six.
    size_t chars = label.size();
    for (size_t i = 0; i < workspace_id.size() && chars < 32;) {
        unsigned char c = static_cast<unsigned char>(workspace_id[i]);
        // The lead byte gives the length of the UTF-8 sequence, so the cut never splits a valid
        // character; an invalid lead byte counts as one.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        len = std::min(len, workspace_id.size() - i);
        if (c != '-') {
            label.append(workspace_id.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return label;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string workspace_window_page(std::string_view workspace_id) {
    return "index.html?workspace=" + percent_encode(workspace_id);
}

}  // namespace quorl::app
