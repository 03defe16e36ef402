// The menu's keyboard accelerators. A terminal needs every bare Ctrl+key
// (Ctrl+C, Ctrl+W, Ctrl+Z ...), so the menu takes only Shift-ed ones, and
// Ctrl+comma, which no terminal sends.
#pragma once

#include <span>
#include <string_view>

namespace quorl::shell {

struct MenuAccelerator {
    std::string_view action;  // "app.copy"
    std::string_view keys;    // GTK accelerator text, "<Primary><Shift>c"
};

std::span<const MenuAccelerator> menu_accelerators();

// True when the accelerator would take a key a terminal program needs:
// Ctrl with a letter, digit or one of the control punctuation keys, and
// without Shift or Alt.
bool takes_terminal_key(std::string_view keys);

}  // namespace quorl::shell
