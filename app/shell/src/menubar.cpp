// The application menu (Quorl, Edit, Window) and its actions.
#include <cstring>

#include "bridge.hpp"
#include "menu.hpp"
#include "shell_internal.hpp"
#include "app_icon.hpp"
#include "updater_ops.hpp"

namespace quorl::shell {

namespace {

// Finds our record of GTK's active window by comparing widget pointers. The result is null when no
// window is active or the active one belongs to no port, so callers must check it; a port may also
// have no window yet or any more.
AppWindow* active_window(GtkShell::Impl* shell) {
    GtkWindow* active = gtk_application_get_active_window(shell->app);
    for (auto& p : shell->all_ports())
        if (p->window && GTK_WINDOW(p->window->window) == active) return p->window;
    return nullptr;
}

// Sends the editing command to the active window's web view and does nothing when there is none.
void edit_command(GtkShell::Impl* shell, const char* command) {
    if (auto* w = active_window(shell)) webkit_web_view_execute_editing_command(w->view, command);
}

// The name has no "app." prefix, unlike the names in menu items and accelerators. The handlers
// capture nothing, which is what lets a lambda convert to this plain function pointer.
struct MenuAction {
    const char* name;
    void (*run)(GtkShell::Impl*);
};

// This table drives both registration in install_menu and dispatch in on_action, so a new row
// needs no further wiring to become an action; it still needs a menu item to be seen.
const MenuAction kActions[] = {
    {"about",
     [](GtkShell::Impl* s) {
         auto* w = active_window(s);
         // A null parent is accepted, so the dialog opens without an active window too. The
         // property pairs must end with nullptr.
         gtk_show_about_dialog(w ? GTK_WINDOW(w->window) : nullptr, "program-name", "Quorl", "version", app_version(),
                               "comments", "Quorl - persistent terminal session manager", "logo-icon-name", kAppIconName,
                               nullptr);
     }},
    {"settings",
     [](GtkShell::Impl* s) {
         // Runs in the view of every window, not just the active one. Ports without a window or
         // view are skipped.
         for (auto& p : s->all_ports())
             if (p->window && p->window->view)
                 webkit_web_view_evaluate_javascript(p->window->view, kOpenSettingsScript.data(),
                                                     static_cast<gssize>(kOpenSettingsScript.size()), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
     }},
    {"quit", [](GtkShell::Impl* s) { g_application_quit(G_APPLICATION(s->app)); }},
    {"undo", [](GtkShell::Impl* s) { edit_command(s, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo", [](GtkShell::Impl* s) { edit_command(s, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut", [](GtkShell::Impl* s) { edit_command(s, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy", [](GtkShell::Impl* s) { edit_command(s, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste", [](GtkShell::Impl* s) { edit_command(s, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"select-all", [](GtkShell::Impl* s) { edit_command(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"minimize",
     [](GtkShell::Impl* s) {
         if (auto* w = active_window(s)) gtk_window_iconify(GTK_WINDOW(w->window));
     }},
    {"close",
     [](GtkShell::Impl* s) {
         if (auto* w = active_window(s)) gtk_window_close(GTK_WINDOW(w->window));
     }},
};

// An item of a key the page handles shows the key without binding it.
void append_item(GMenu* menu, const char* label, const char* action) {
    GMenuItem* item = g_menu_item_new(label, action);
    const auto* accel = menu_accelerator(action);
    if (accel && accel->owner == AcceleratorOwner::page) {
        // The table holds string views, which promise no terminating zero, while GLib needs one.
        const std::string keys(accel->keys);
        g_menu_item_set_attribute(item, "accel", "s", keys.c_str());
    }
    // The menu copies the item's attributes and links, so our reference is dropped right after.
    g_menu_append_item(menu, item);
    g_object_unref(item);
}

// One handler serves all actions; the action's own name picks the row. The data pointer is the
// shell, which must outlive the signal connections.
void on_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    const char* name = g_action_get_name(G_ACTION(action));
    for (const auto& a : kActions)
        if (std::strcmp(a.name, name) == 0) a.run(shell);
}

}  // namespace

// Registers the actions, binds the menu's keys, builds and sets the menu bar, and last unbinds the
// page's keys. That last step must follow the setting of the menu bar, or the bar would bind those
// keys again.
void GtkShell::Impl::install_menu() {
    for (const auto& a : kActions) {
        GSimpleAction* action = g_simple_action_new(a.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_action), this);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
        // The action map keeps its own reference.
        g_object_unref(action);
    }
    // No bare Ctrl accelerator that a terminal needs: Ctrl+Z, Ctrl+W, Ctrl+Q,
    // Ctrl+C ... all reach the page. Undo and Redo stay with the page's editor.
    for (const auto& a : menu_accelerators()) {
        if (a.owner != AcceleratorOwner::menu) continue;
        const std::string action(a.action), keys(a.keys);
        // GTK reads the list up to the null entry, so the terminator is required.
        const gchar* accels[] = {keys.c_str(), nullptr};
        gtk_application_set_accels_for_action(app, action.c_str(), accels);
    }

    GMenu* bar = g_menu_new();
    GMenu* quorl = g_menu_new();
    GMenu* about = g_menu_new();
    append_item(about, "About Quorl", "app.about");
    GMenu* settings = g_menu_new();
    append_item(settings, "Settings...", "app.settings");
    GMenu* quit = g_menu_new();
    append_item(quit, "Quit", "app.quit");
    // Sections without a label are only set apart from one another visually, so About, Settings
    // and Quit form three groups in one menu.
    g_menu_append_section(quorl, nullptr, G_MENU_MODEL(about));
    g_menu_append_section(quorl, nullptr, G_MENU_MODEL(settings));
    g_menu_append_section(quorl, nullptr, G_MENU_MODEL(quit));

    GMenu* edit = g_menu_new();
    GMenu* history = g_menu_new();
    append_item(history, "Undo", "app.undo");
    append_item(history, "Redo", "app.redo");
    GMenu* clip = g_menu_new();
    append_item(clip, "Cut", "app.cut");
    append_item(clip, "Copy", "app.copy");
    append_item(clip, "Paste", "app.paste");
    append_item(clip, "Select All", "app.select-all");
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(clip));

    GMenu* window = g_menu_new();
    GMenu* minimize = g_menu_new();
    append_item(minimize, "Minimize", "app.minimize");
    GMenu* close = g_menu_new();
    append_item(close, "Close Window", "app.close");
    g_menu_append_section(window, nullptr, G_MENU_MODEL(minimize));
    g_menu_append_section(window, nullptr, G_MENU_MODEL(close));

    g_menu_append_submenu(bar, "Quorl", G_MENU_MODEL(quorl));
    g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    // Setting the menu bar registers each item's shown key as an accelerator;
    // the page's keys must stay unbound (the item keeps showing the key).
    for (const auto& a : menu_accelerators()) {
        if (a.owner != AcceleratorOwner::page) continue;
        const std::string action(a.action);
        // A list with nothing but its terminator removes all accelerators of the action: for
        // "app.settings" this frees Ctrl+comma for the page.
        const gchar* none[] = {nullptr};
        gtk_application_set_accels_for_action(app, action.c_str(), none);
    }
    // Parents hold references to their sections and submenus, and the application holds the bar,
    // so only the references from creation are released here. A new menu above must be added to
    // this list, or it leaks.
    for (GMenu* m : {bar, quorl, about, settings, quit, edit, history, clip, window, minimize, close}) g_object_unref(m);
}

}  // namespace quorl::shell
