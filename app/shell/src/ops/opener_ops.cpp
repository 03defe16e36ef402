// opener: links within the opener's scope go to the desktop's handler; a file
// is shown in its folder. Nothing here waits on the main thread: the file
// manager is asked over D-Bus asynchronously.
#include "ops/ops.hpp"
#include "permissions.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

namespace {

// A reveal in flight: the path, and its URI for the file manager.
struct Reveal {
    std::string path;
    gchar* uri = nullptr;
    ~Reveal() { g_free(uri); }
};

// No file manager answered: open the folder itself.
void open_folder(const std::string& path) {
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
    if (dir_uri) g_app_info_launch_default_for_uri_async(dir_uri, nullptr, nullptr, nullptr, nullptr);
    g_free(dir_uri);
    g_free(dir);
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply)
        g_variant_unref(reply);
    else
        open_folder(r->path);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus || !r->uri) {
        if (bus) g_object_unref(bus);
        open_folder(r->path);
        return;
    }
    // The file manager's ShowItems selects the item in its folder.
    const gchar* uris[] = {r->uri, nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_shown, r.release());
    g_object_unref(bus);
}

OpResult open_url(OpCall& c) {
    const std::string url = arg_string(c.args, "url");
    if (!opener_scope_allows(url)) return quorl::Error(opener_refused_text(url));
    c.shell.open_external(url);
    return json(nullptr);
}

OpResult reveal_item_in_dir(OpCall& c) {
    const std::string path = arg_string(c.args, "path");
    if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return quorl::Error("Path not found: " + path);
    auto r = std::make_unique<Reveal>();
    r->path = path;
    r->uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, r.release());
    return json(nullptr);
}

const ShellOp kRows[] = {
    {"opener", "open_url", open_url},
    {"opener", "reveal_item_in_dir", reveal_item_in_dir},
};

}  // namespace

std::span<const ShellOp> opener_ops() { return kRows; }

}  // namespace quorl::shell
