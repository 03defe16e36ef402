// The menu's keyboard accelerators. A terminal needs every bare Ctrl+key
// (Ctrl+C, Ctrl+W, Ctrl+Z ...), so the menu takes only Shift-ed ones, and
// shows Ctrl+comma, which no terminal sends and the page handles (Settings).
#pragma once

#include <span>
#include <string_view>

namespace quorl::shell {

// Who acts on the key. GTK handles a window's accelerators before the page
// sees the key, so a key the page also binds must not be registered with GTK
// (the page's action would never run, or run twice through the menu): for
// those the menu item only shows the key.
enum class AcceleratorOwner { menu, page };

struct MenuAccelerator {
    std::string_view action;  // "app.copy"
    std::string_view keys;    // GTK accelerator text, "<Primary><Shift>c"
    AcceleratorOwner owner;
};

std::span<const MenuAccelerator> menu_accelerators();
const MenuAccelerator* menu_accelerator(std::string_view action);

// True when the accelerator would take a key a terminal program needs:
// Ctrl with a letter, digit or one of the control punctuation keys, and
// without Shift or Alt.
bool takes_terminal_key(std::string_view keys);

}  // namespace quorl::shell
