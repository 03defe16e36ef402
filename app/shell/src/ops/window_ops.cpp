// window and webview: title, theme, geometry, state and closing of the
// calling window.
#include "ops/ops.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

namespace {

GtkWindow* win(OpCall& c) { return GTK_WINDOW(c.window.window); }
int scale(OpCall& c) { return gtk_widget_get_scale_factor(c.window.window); }
// GTK measures in logical pixels, the page is told device pixels: 800 by 600 at scale 2 gives 1600
// by 1200.
json size_json(int w, int h, int s) { return json{{"width", w * s}, {"height", h * s}}; }

// A missing "value" throws before the title is touched.
OpResult set_title(OpCall& c) {
    gtk_window_set_title(win(c), arg_string(c.args, "value").c_str());
    return json(nullptr);
}
OpResult title(OpCall& c) {
    const char* t = gtk_window_get_title(win(c));
    // GTK returns null for a window without a title, which the page sees as empty text.
    return json(t ? t : "");
}
// A missing or null value removes the window's own theme, so theme() falls back to the system's.
// Any other value than the two names is refused before apply_theme runs, and the earlier choice
// stays.
OpResult set_theme(OpCall& c) {
    auto it = c.args.find("value");
    if (it == c.args.end() || it->is_null())
        c.window.theme.reset();
    else if (it->is_string() && (*it == "dark" || *it == "light"))
        c.window.theme = it->get<std::string>();
    else
        return quorl::Error("theme must be \"dark\", \"light\" or null");
    apply_theme(&c.window);
    return json(nullptr);
}
OpResult theme(OpCall& c) { return json(c.window.theme ? *c.window.theme : system_theme()); }
// The call comes from the page without a GDK event, so the data a drag needs is gathered here: the
// pointer's current position on the screen, button 1 as the one held, and the current time in
// place of an event's timestamp.
OpResult start_dragging(OpCall& c) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(c.window.window));
    gint x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(win(c), 1, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
}
// Serves both outer_position and inner_position, which therefore give the same point. It is scaled
// to device pixels like the sizes.
OpResult position(OpCall& c) {
    gint x = 0, y = 0;
    gtk_window_get_position(win(c), &x, &y);
    return json{{"x", x * scale(c)}, {"y", y * scale(c)}};
}
OpResult outer_size(OpCall& c) {
    gint width = 0, height = 0;
    gtk_window_get_size(win(c), &width, &height);
    return size_json(width, height, scale(c));
}
// Measures the web view instead of the window, so whatever the window shows around the view is not
// counted. The same handler answers webview_size.
OpResult inner_size(OpCall& c) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(c.window.view), &a);
    return size_json(a.width, a.height, scale(c));
}
OpResult webview_position(OpCall&) { return json{{"x", 0}, {"y", 0}}; }
OpResult scale_factor(OpCall& c) { return json(scale(c)); }
OpResult destroy(OpCall& c) {
    gtk_widget_destroy(c.window.window);  // no close request
    return json(nullptr);
}
// Unlike destroy, this goes through the window's delete event, whose handlers can still keep the
// window open.
OpResult close(OpCall& c) {
    gtk_window_close(win(c));  // as if the close button was used
    return json(nullptr);
}
// gboolean is an int; without the cast the JSON would hold a number instead of true or false. The
// same holds for the similar queries below.
OpResult is_focused(OpCall& c) { return json(static_cast<bool>(gtk_window_is_active(win(c)))); }
OpResult is_maximized(OpCall& c) { return json(static_cast<bool>(gtk_window_is_maximized(win(c)))); }
// A widget has no GdkWindow until it is realized; such a window counts as neither minimized nor
// fullscreen.
bool has_state(OpCall& c, GdkWindowState state) {
    GdkWindow* gw = gtk_widget_get_window(c.window.window);
    return gw && (gdk_window_get_state(gw) & state);
}
OpResult is_minimized(OpCall& c) { return json(has_state(c, GDK_WINDOW_STATE_ICONIFIED)); }
OpResult is_fullscreen(OpCall& c) { return json(has_state(c, GDK_WINDOW_STATE_FULLSCREEN)); }
OpResult is_visible(OpCall& c) { return json(static_cast<bool>(gtk_widget_get_visible(c.window.window))); }
OpResult is_decorated(OpCall& c) { return json(static_cast<bool>(gtk_window_get_decorated(win(c)))); }
OpResult is_resizable(OpCall& c) { return json(static_cast<bool>(gtk_window_get_resizable(win(c)))); }
// Fixed answers for properties that are not looked up from the window.
OpResult always_true(OpCall&) { return json(true); }
OpResult always_false(OpCall&) { return json(false); }
OpResult nothing(OpCall&) { return json(nullptr); }
// Picks the direction from the state GTK reports now. The change is a request to the window
// manager, so is_maximized may still give the old state right afterwards.
OpResult toggle_maximize(OpCall& c) {
    if (gtk_window_is_maximized(win(c)))
        gtk_window_unmaximize(win(c));
    else
        gtk_window_maximize(win(c));
    return json(nullptr);
}
// Lists the labels of all ports without looking at their windows. These labels are what the event
// operation emit_to compares its target with.
OpResult all_labels(OpCall& c) {
    json labels = json::array();
    for (auto& p : c.shell.all_ports()) labels.push_back(p->label);
    return labels;
}

// find_shell_op compares the plug-in as well as the operation, so the window and webview rows can
// share handlers, and a name in one does not grant it in the other.
const ShellOp kRows[] = {
    {"window", "set_title", set_title},
    {"window", "title", title},
    {"window", "set_theme", set_theme},
    {"window", "theme", theme},
    {"window", "start_dragging", start_dragging},
    {"window", "outer_position", position},
    {"window", "inner_position", position},
    {"window", "outer_size", outer_size},
    {"window", "inner_size", inner_size},
    {"window", "scale_factor", scale_factor},
    {"window", "destroy", destroy},
    {"window", "close", close},
    {"window", "is_focused", is_focused},
    {"window", "is_maximized", is_maximized},
    {"window", "is_minimized", is_minimized},
    {"window", "is_fullscreen", is_fullscreen},
    {"window", "is_visible", is_visible},
    {"window", "is_decorated", is_decorated},
    {"window", "is_resizable", is_resizable},
    {"window", "is_maximizable", always_true},
    {"window", "is_minimizable", always_true},
    {"window", "is_closable", always_true},
    {"window", "is_enabled", always_true},
    {"window", "is_always_on_top", always_false},
    {"window", "internal_toggle_maximize", toggle_maximize},
    {"window", "get_all_windows", all_labels},
    {"webview", "webview_size", inner_size},
    {"webview", "webview_position", webview_position},
    {"webview", "get_all_webviews", all_labels},
    {"webview", "internal_toggle_devtools", nothing},
};

}  // namespace

std::span<const ShellOp> window_ops() { return kRows; }

}  // namespace quorl::shell
