#include "permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <utility>

namespace quorl::shell {
namespace {

struct PluginGrant {
    std::string_view plugin;
    std::initializer_list<std::string_view> operations;
};

// The resolved grant: the default sets of the core plug-ins, window close,
// create, destroy, set_theme, set_title and start_dragging, webview window
// creation, the opener's defaults, process restart only, the updater's defaults.
const std::array<PluginGrant, 12>& grants() {
    static const std::array<PluginGrant, 12> table{{
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
                 "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                  "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                  "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                  "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                     "webview_position", "webview_size"}},
        {"window", {"available_monitors", "close", "create", "current_monitor", "cursor_position", "destroy",
                    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                    "primary_monitor", "scale_factor", "set_theme", "set_title", "start_dragging", "theme",
                    "title"}},
    }};
    return table;
}

constexpr std::string_view kPrefix = "plugin:";

}  // namespace

bool is_shell_command(std::string_view command) { return command.starts_with(kPrefix); }

bool shell_command_allowed(std::string_view command) {
    if (!command.starts_with(kPrefix)) return false;
    command.remove_prefix(kPrefix.size());
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return false;
    auto plugin = command.substr(0, bar);
    auto op = command.substr(bar + 1);
    for (const auto& g : grants())
        if (g.plugin == plugin)
            return std::find(g.operations.begin(), g.operations.end(), op) != g.operations.end();
    return false;
}

std::string permission_denied_text(std::string_view command) {
    return std::string(command) + " not allowed by the application's permissions";
}

const std::vector<std::string>& allowed_shell_commands() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (const auto& g : grants())
            for (auto op : g.operations) v.push_back(std::string(kPrefix) + std::string(g.plugin) + "|" + std::string(op));
        return v;
    }();
    return all;
}

bool opener_scope_allows(std::string_view url) {
    // Patterns "mailto:*", "tel:*", "http://*", "https://*"; schemes compare
    // without regard to case, as URLs define them.
    static constexpr std::array<std::string_view, 4> prefixes{"mailto:", "tel:", "http://", "https://"};
    // Control characters never belong in a link handed to another program.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
    for (auto p : prefixes) {
        if (url.size() < p.size()) continue;
        bool same = true;
        for (size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) same = false;
        if (same) return true;
    }
    return false;
}

std::string opener_refused_text(std::string_view url) {
    return "Not allowed to open url " + std::string(url);
}

}  // namespace quorl::shell
