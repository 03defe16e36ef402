/*
 * Holds the fixed accelerator table, finds a row by its action name, and tests whether an
 * accelerator text would take a terminal's key. The lookup walks the same static table that is
 * handed out as a span, so a returned row pointer stays valid for the life of the program.
 */
#include "menu.hpp"

#include <array>
#include <string>

namespace quorl::shell {

std::span<const MenuAccelerator> menu_accelerators() {
    // Close Window has none: Ctrl+Shift+W closes the tab, in the page.
    static constexpr std::array<MenuAccelerator, 6> table{{
        {"app.settings", "<Primary>comma", AcceleratorOwner::page},
        {"app.quit", "<Primary><Shift>q", AcceleratorOwner::menu},
        {"app.cut", "<Primary><Shift>x", AcceleratorOwner::menu},
        {"app.copy", "<Primary><Shift>c", AcceleratorOwner::menu},
        {"app.paste", "<Primary><Shift>v", AcceleratorOwner::menu},
        {"app.select-all", "<Primary><Shift>a", AcceleratorOwner::menu},
    }};
    return table;
}

const MenuAccelerator* menu_accelerator(std::string_view action) {
    for (const auto& a : menu_accelerators())
        if (a.action == action) return &a;
    return nullptr;
}

// Strips the bracketed modifiers, then judges the key name that remains. "<Primary>w" leaves "w"
// with only ctrl set and gives true; "<Primary><Shift>c" gives false because of Shift, and
// "<Primary>comma" because "comma" is not in the list.
bool takes_terminal_key(std::string_view keys) {
    bool ctrl = false, shift = false, alt = false;
    while (keys.starts_with("<")) {
        auto end = keys.find('>');
        if (end == std::string_view::npos) return false;
        auto mod = keys.substr(1, end - 1);
        if (mod == "Primary" || mod == "Control" || mod == "Ctrl") ctrl = true;
        if (mod == "Shift") shift = true;
        if (mod == "Alt" || mod == "Mod1") alt = true;
        keys.remove_prefix(end + 1);
    }
    if (!ctrl || shift || alt) return false;
    if (keys.size() == 1) return true;  // any letter or digit
    // Ctrl with these sends a control character (ESC, FS, GS, RS, US, NUL ...).
    for (std::string_view k : {"bracketleft", "bracketright", "backslash", "slash", "space", "at",
                               "asciicircum", "underscore", "minus", "question"})
        if (keys == k) return true;
    return false;
}

}  // namespace quorl::shell
