// The application's icon: found under <prefix>/share/icons (the build tree
// mirrors the prefix) and made every window's default icon. GTK thread only.
#pragma once

namespace quorl::shell {

inline constexpr const char* kAppIconName = "dev.quorl.app";

// Adds <prefix>/share/icons to the icon theme and sets the default window icon.
void install_app_icon();

}  // namespace quorl::shell
