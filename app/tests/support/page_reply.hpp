// A command's value as the page receives it: the text of the bridge's resolve
// statement, parsed back with its keys in the order they arrived.
#pragma once

#include "bridge.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorl::app::testing {

inline nlohmann::ordered_json page_value(const nlohmann::json& result) {
    const std::string prefix = "window.__quorlBridge.resolve(7,";
    const std::string statement = quorl::shell::resolve_statement(7, result);
    if (!statement.starts_with(prefix) || !statement.ends_with(")")) throw std::runtime_error(statement);
    return nlohmann::ordered_json::parse(statement.substr(prefix.size(), statement.size() - prefix.size() - 1));
}

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.items()) out.push_back(k);
    return out;
}

}  // namespace quorl::app::testing
