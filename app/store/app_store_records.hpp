// The persisted application state (workspaces, saved hosts, preferences,
// saved windows), its JSON reading rules and its written forms. Pure: no
// I/O, no Asio, so the reader can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorl/base/error.hpp"
#include "quorl/base/secret.hpp"

namespace quorl::app {

struct TabData {
    std::string title;
    bool remote = false;
    std::optional<std::string> host_id;
    std::optional<std::string> cwd;
    std::optional<std::string> remote_session_id;
    std::optional<std::string> daemon_socket;
    std::optional<std::string> local_session_id;
    bool operator==(const TabData&) const = default;
};

struct WorkspaceData {
    std::string id;
    std::string name;
    std::vector<std::string> host_ids;
    std::vector<TabData> tabs;
    bool saved = false;
    // The front end's grid layout, kept as given; objects sort their keys.
    std::optional<nlohmann::json> layout;
    bool operator==(const WorkspaceData&) const = default;
};

std::string default_auth_method();

struct HostData {
    std::string id;
    std::string name;
    std::string hostname;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_method = default_auth_method();
    std::optional<std::string> key_path;
    // Never written to the file; lives in the keychain.
    std::optional<Secret> password;
    bool operator==(const HostData&) const = default;
};

struct PreferencesData {
    std::string theme = "dark";
    std::uint32_t font_size = 14;
    std::string font_family = R"("JetBrains Mono", "SF Mono", "Fira Code", "Cascadia Code", monospace)";
    std::string cursor_style = "bar";
    bool cursor_blink = true;
    std::uint32_t scrollback = 5000;
    std::string shell;
    std::uint32_t sidebar_width = 240;
    std::map<std::string, std::string> keybindings;
    bool operator==(const PreferencesData&) const = default;
};

struct WindowState {
    std::string workspace_id;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const WindowState&) const = default;
};

struct QuorlAppStore {
    std::vector<WorkspaceData> workspaces;
    std::vector<HostData> hosts;
    PreferencesData preferences;
    std::vector<WindowState> window_state;
    bool operator==(const QuorlAppStore&) const = default;
};

// ---- reading -------------------------------------------------------------

// Reads the text of app-state.json: strict JSON, nothing but white space
// after the store, at most 127 levels of nesting, no field given twice.
Result<QuorlAppStore> parse_app_store(std::string_view text);

// Reads records from a command argument the dispatcher has already parsed.
// Object keys are taken in the order nlohmann::json keeps them (ascending
// byte order), so the first faulty key in that order names the error.
Result<QuorlAppStore> app_store_from_json(const nlohmann::json& v);
Result<WorkspaceData> workspace_from_json(const nlohmann::json& v);
Result<std::vector<WorkspaceData>> workspaces_from_json(const nlohmann::json& v);
Result<std::vector<HostData>> hosts_from_json(const nlohmann::json& v);
Result<PreferencesData> preferences_from_json(const nlohmann::json& v);
Result<std::vector<WindowState>> window_states_from_json(const nlohmann::json& v);

// ---- writing -------------------------------------------------------------

// The file form: pretty, two-space indent, no password, no final newline.
std::string app_store_file_text(const QuorlAppStore& store);
// The front-end form for command results: every host with "password" (text
// or null), a workspace without "layout" when it has none.
nlohmann::ordered_json app_store_frontend_json(const QuorlAppStore& store);
nlohmann::ordered_json workspace_frontend_json(const WorkspaceData& ws);


}  // namespace quorl::app
