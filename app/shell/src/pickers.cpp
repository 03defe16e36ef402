// The native open and save dialogs: built and answered on the GTK thread,
// never run in a nested loop, so the window keeps drawing and other calls go on.
#include "gtk_shell.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace quorl::shell {

namespace {

struct PendingPick {
    quorl::app::PathPick pick;
    std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingPick> p(static_cast<PendingPick*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    p->done(std::move(chosen));
}

gboolean show_pick(gpointer data) {
    auto* p = static_cast<PendingPick*>(data);
    const bool save = p->pick.save;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        p->pick.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) {
        // Replacing an existing file is confirmed in the dialog.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, p->pick.suggested_name.c_str());
    } else if (p->pick.start) {
        if (g_file_test(p->pick.start->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, p->pick.start->c_str());
        else
            gtk_file_chooser_set_filename(chooser, p->pick.start->c_str());
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

void GtkShell::pick_path(quorl::app::PathPick pick, std::function<void(std::optional<std::string>)> done) {
    g_main_context_invoke(nullptr, show_pick, new PendingPick{std::move(pick), std::move(done)});
}

}  // namespace quorl::shell
