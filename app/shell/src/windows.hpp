// Rules for workspace windows: labels, page URLs, restored geometry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl::shell {

inline constexpr std::string_view kAppOrigin = "quorl://localhost";
inline constexpr int kMinWidth = 600;
inline constexpr int kMinHeight = 400;
inline constexpr int kDefaultWidth = 1200;
inline constexpr int kDefaultHeight = 800;

// Labels are letters, digits, '-', '/', ':' and '_'.
bool window_label_valid(std::string_view label);

// Why a window cannot take a label (malformed, or an open window has it), or
// nothing when it can.
std::optional<std::string> window_label_refusal(std::string_view label, bool taken);

// Absolute URL of a page of the embedded front end ("index.html?...").
std::string app_url(std::string_view page);
std::string main_window_url();
// The page of a workspace window, the id percent-encoded in its query.
std::string workspace_window_url(std::string_view workspace_id);

// True for pages served by the app itself; only these may use the bridge.
bool is_app_page(std::string_view uri);

struct SavedWindow {
    std::string workspace_id;
    double x = 0, y = 0, width = 0, height = 0;
};

struct WindowGeometry {
    int x = 0, y = 0, width = kDefaultWidth, height = kDefaultHeight;
};

// The page saves outer position and size in physical pixels; GTK places
// windows in logical ones. The size is raised to the minimum.
WindowGeometry restored_geometry(const SavedWindow& saved, int scale_factor);

}  // namespace quorl::shell
