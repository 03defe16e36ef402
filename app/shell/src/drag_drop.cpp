// Files dragged in from other programs: the page is told where they hover
// and which paths were dropped.
#include "bridge.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

namespace {

json drag_position(GtkWidget* widget, int x, int y) {
    (void)widget;
    return json{{"x", x}, {"y", y}};
}

std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return paths;
    for (gchar** u = uris; *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

// Files dragged in from outside. Drags that start in the page (tabs, panes)
// stay with WebKit so the page's own drag and drop keeps working.
bool external_file_drag(GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

}  // namespace

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (!external_file_drag(ctx)) return FALSE;
    if (!w->drag_announced) {
        w->drag_announced = true;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
        post(w->port, page_event("quorl://drag-over", json{{"position", drag_position(widget, x, y)}}));
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;  // WebKit never sees the drag, so it never navigates to a file
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (!external_file_drag(ctx)) return FALSE;
    w->drag_dropping = true;
    (void)x;
    (void)y;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (!external_file_drag(ctx)) return;
    w->drag_paths = uri_list_paths(sel);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (w->drag_dropping) {
        post(w->port, page_event("quorl://drag-drop",
                                      json{{"paths", w->drag_paths}, {"position", drag_position(widget, x, y)}}));
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        w->drag_dropping = false;
        w->drag_announced = false;
    } else {
        post(w->port, page_event("quorl://drag-enter",
                                      json{{"paths", w->drag_paths}, {"position", drag_position(widget, x, y)}}));
    }
}

void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    // GTK sends a leave right before a drop; only a leave without a drop counts.
    if (w->drag_dropping || !external_file_drag(ctx)) return;
    w->drag_announced = false;
    post(w->port, page_event("quorl://drag-leave", nullptr));
}

}  // namespace quorl::shell
