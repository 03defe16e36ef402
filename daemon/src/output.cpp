/*
 * Turns session records into the text the commands print. The table is built in two passes: the
 * first fills rows with shortened ids and escaped text, the second measures the columns and pads
 * them. JSON goes through the protocol's conversion and then one shared serializer, with failures
 * handed back as errors. Names are escaped for the table and the messages, but go to the JSON
 * conversion as they are.
 */
#include "output.hpp"

#include <quorl/base/text.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorl::cli {
namespace {

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts one
    }
    return n;
}

void append_hex_escape(std::string& out, unsigned char b) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 0xF];
}

// The JSON library throws on a string that is not valid UTF-8; the catch turns that into an error
// result.
Result<std::string> dump(const nlohmann::ordered_json& value) {
    try {
        return value.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t len = decode_utf8(text).length;
        const auto b0 = static_cast<unsigned char>(text[0]);
        // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
        const bool control = len == 1 ? (b0 < 0x20 || b0 == 0x7F)
                                      : len == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
        // No valid character starts here. Only one byte is escaped and skipped, so decoding
        // resumes at the next byte and valid text after it is kept.
        if (len == 0) {
            append_hex_escape(out, b0);
            text.remove_prefix(1);
            continue;
        }
        for (std::size_t k = 0; k < len; ++k) {
            if (control) append_hex_escape(out, static_cast<unsigned char>(text[k]));
            else out += text[k];
        }
        text.remove_prefix(len);
    }
    return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t n = count_code_points(text);
    // The test keeps the unsigned subtraction from wrapping when the text is longer than width.
    // "naïve" is 6 bytes but 5 code points, so width 8 adds 3 blanks.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string session_table(const std::vector<protocol::SessionInfo>& sessions) {
    if (sessions.empty()) return "No sessions.\n";
    struct Row {
        std::string id, name, status, cwd;
    };
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& s : sessions) ids.push_back(s.id.to_string());
    // Every shown id must be one `attach`, `kill` and the others accept.
    std::size_t id_width = 8;
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            // Equal ids have no differing position, and the loop below would run past their end.
            if (ids[i] == ids[j]) continue;
            std::size_t common = 0;
            while (ids[i][common] == ids[j][common]) ++common;
            // One character past the shared prefix tells the pair apart: ids that agree in their
            // first 10 characters need 11. The widest need of any pair sets the width for all
            // rows.
            id_width = std::max(id_width, common + 1);
        }

    std::vector<Row> rows;
    // The titles are an ordinary row, so they count towards the widths and a column is never
    // narrower than its title.
    rows.push_back({"ID", "NAME", "STATUS", "CWD"});
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = sessions[i];
        rows.push_back({ids[i].substr(0, id_width), escape_controls(s.name),
                        std::string(protocol::display_name(s.status)),
                        s.cwd ? escape_controls(s.cwd->native()) : std::string()});
    }
    std::size_t name_width = 0, status_width = 0;
    for (const auto& r : rows) {
        name_width = std::max(name_width, count_code_points(r.name));
        status_width = std::max(status_width, count_code_points(r.status));
    }
    std::string out;
    for (const auto& r : rows) {
        // A session without a working directory would end in the padding of its status, so
        // trailing blanks are stripped before the newline.
        std::string line = "  " + pad_right(r.id, id_width) + "  " + pad_right(r.name, name_width) + "  " +
                           pad_right(r.status, status_width) + "  " + r.cwd;
        while (line.back() == ' ') line.pop_back();
        out += line + '\n';
    }
    return out;
}

Result<std::string> session_json(const protocol::SessionInfo& info) {
    auto json = protocol::to_json(info);
    if (!json) return json.error();
    return dump(*json);
}

// One record that fails to convert fails the whole list, so no partial array is returned. An empty
// list gives "[]" and a newline, not the table's "No sessions." text.
Result<std::string> sessions_json(const std::vector<protocol::SessionInfo>& sessions) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& s : sessions) {
        auto json = protocol::to_json(s);
        if (!json) return json.error();
        array.push_back(std::move(*json));
    }
    return dump(array);
}

// Gives the id in full, since no other sessions are at hand to shorten it against.
std::string created_message(const protocol::SessionInfo& info) {
    return "Created session: " + escape_controls(info.name) + " (" + info.id.to_string() + ")\n";
}

std::string killed_message() { return "Session killed.\n"; }

std::string renamed_message(std::string_view name) {
    return "Session renamed to '" + escape_controls(name) + "'.\n";
}

}  // namespace quorl::cli
