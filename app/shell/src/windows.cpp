/*
 * Checks window labels, builds and recognises page URLs under kAppOrigin, and turns saved window
 * bounds into usable ones. The functions keep no state, so whether a label is taken must come from
 * the caller.
 */
#include "windows.hpp"

#include "core/window_rules.hpp"

#include <algorithm>
#include <cmath>

namespace quorl::shell {

bool window_label_valid(std::string_view label) {
    if (label.empty()) return false;
    return std::all_of(label.begin(), label.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

std::optional<std::string> window_label_refusal(std::string_view label, bool taken) {
    if (!window_label_valid(label))
        return "window label `" + std::string(label) + "` may only contain letters, digits, '-', '/', ':' and '_'";
    if (taken) return "a window with the label `" + std::string(label) + "` already exists";
    return std::nullopt;
}

std::string app_url(std::string_view page) {
    std::string url(kAppOrigin);
    if (!page.starts_with("/")) url += '/';
    url.append(page);
    return url;
}

std::string main_window_url() { return app_url("index.html"); }

std::string workspace_window_url(std::string_view workspace_id) {
    return app_url(quorl::app::workspace_window_page(workspace_id));
}

bool is_app_page(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/';
}

WindowGeometry restored_geometry(const SavedWindow& saved, int scale_factor) {
    const double scale = scale_factor > 0 ? scale_factor : 1;
    auto to_int = [](double v) {
        // NaN and infinities become 0, and clamping comes before rounding so the result fits an
        // int.
        if (!std::isfinite(v)) return 0;
        return static_cast<int>(std::lround(std::clamp(v, -1.0e6, 1.0e6)));
    };
    WindowGeometry g;
    g.x = to_int(saved.x / scale);
    g.y = to_int(saved.y / scale);
    // The minimum applies after scaling: a saved width of 1000 at scale 2 gives 500 and is raised
    // to 600. A size that was not finite arrives as 0 and also gets the minimum.
    g.width = std::max(to_int(saved.width / scale), kMinWidth);
    g.height = std::max(to_int(saved.height / scale), kMinHeight);
    return g;
}

}  // namespace quorl::shell
