#include "output.hpp"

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

Result<std::string> dump(const nlohmann::ordered_json& value) {
    try {
        return value.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t n = count_code_points(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string session_row(const protocol::SessionInfo& info) {
    std::string out = "  ";
    out += info.id.to_string().substr(0, 8);
    out += ' ';
    out += pad_right(info.name, 8);
    out += ' ';
    out += protocol::display_name(info.status);
    out += ' ';
    if (info.cwd) out += info.cwd->string();
    out += '\n';
    return out;
}

std::string session_table(const std::vector<protocol::SessionInfo>& sessions) {
    if (sessions.empty()) return "No sessions.\n";
    std::string out;
    for (const auto& s : sessions) out += session_row(s);
    return out;
}

Result<std::string> session_json(const protocol::SessionInfo& info) {
    auto json = protocol::to_json(info);
    if (!json) return json.error();
    return dump(*json);
}

Result<std::string> sessions_json(const std::vector<protocol::SessionInfo>& sessions) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& s : sessions) {
        auto json = protocol::to_json(s);
        if (!json) return json.error();
        array.push_back(std::move(*json));
    }
    return dump(array);
}

std::string created_message(const protocol::SessionInfo& info) {
    return "Created session: " + info.name + " (" + info.id.to_string() + ")\n";
}

std::string killed_message() { return "Session killed.\n"; }

std::string renamed_message(std::string_view name) {
    return "Session renamed to '" + std::string(name) + "'.\n";
}

}  // namespace quorl::cli
