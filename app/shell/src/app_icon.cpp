#include "app_icon.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "updater_ops.hpp"

namespace quorl::shell {

void install_app_icon() {
    const std::filesystem::path exe = relaunch_program();
    if (exe.empty()) return;
    const auto share_icons = exe.parent_path().parent_path() / "share" / "icons";
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), share_icons.c_str());
    // The 32x32 rendering is the default window icon; the theme serves the rest.
    const auto icon32 = share_icons / "hicolor" / "32x32" / "apps" / (std::string(kAppIconName) + ".png");
    if (!gtk_window_set_default_icon_from_file(icon32.c_str(), nullptr)) gtk_window_set_default_icon_name(kAppIconName);
}

}  // namespace quorl::shell
