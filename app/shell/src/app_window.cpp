// One application window: its GTK window and web view, the calls its page
// sends, its events, its theme, and relaunching the app.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bridge.hpp"
#include "shell_internal.hpp"
#include "updater_ops.hpp"

namespace quorl::shell {

// The look of the window buttons drawn over the page, and of the GTK parts
// around it (menubar, frame) in the page's colours.
const char* const kChromeCss =
    "headerbar.quorl-chrome { background: transparent; border: none; box-shadow: none; min-height: 0;"
    " padding: 4px 8px; }\n"
    "headerbar.quorl-chrome button { min-height: 20px; min-width: 20px; padding: 2px; }\n"
    "window.quorl-dark headerbar.quorl-chrome button { color: #e6e6e6; }\n"
    "window.quorl-light headerbar.quorl-chrome button { color: #333333; }\n"
    "window.quorl-dark, window.quorl-dark menubar { background-color: #211f1c; color: #ece5da; }\n"
    "window.quorl-light, window.quorl-light menubar { background-color: #ebe5da; color: #2c2520; }\n"
    "window.quorl-dark menubar { border-bottom: 1px solid #2e2b27; }\n"
    "window.quorl-light menubar { border-bottom: 1px solid #d4cdc2; }\n"
    "window.quorl-dark.solid-csd decoration { background-color: #211f1c; border-color: #2e2b27;"
    " box-shadow: inset 0 0 0 3px #211f1c; }\n"
    "window.quorl-light.solid-csd decoration { background-color: #ebe5da; border-color: #d4cdc2;"
    " box-shadow: inset 0 0 0 3px #ebe5da; }\n";

namespace {

// The GTK theme's own name without a dark suffix, and whether that suffix
// (or the desktop's colour scheme) asks for dark.
struct DesktopTheme {
    std::string base;
    bool dark = false;
};

DesktopTheme desktop_theme() {
    DesktopTheme t;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    t.base = name ? name : "Adwaita";
    g_free(name);
    for (const char* suffix : {"-dark", "-Dark", ":dark"}) {
        if (t.base.size() > std::strlen(suffix) && t.base.ends_with(suffix)) {
            t.base.resize(t.base.size() - std::strlen(suffix));
            t.dark = true;
        }
    }
    t.dark = t.dark || prefer_dark;
    // The desktop's colour scheme, where its settings schema is installed.
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
        if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
            if (g_settings_schema_has_key(schema, "color-scheme")) {
                GSettings* settings = g_settings_new("org.gnome.desktop.interface");
                gchar* scheme = g_settings_get_string(settings, "color-scheme");
                if (g_strcmp0(scheme, "prefer-dark") == 0) t.dark = true;
                g_free(scheme);
                g_object_unref(settings);
            }
            g_settings_schema_unref(schema);
        }
    }
    return t;
}

// The GTK parts follow the page's theme through the theme's own dark or light
// variant, loaded just above the theme (which GTK adds at the settings'
// priority). Not through the GTK setting
// gtk-application-prefer-dark-theme: WebKit takes the page's
// prefers-color-scheme from it, so the page's "system" would read back the
// app's own choice.
GtkCssProvider* g_variant = nullptr;
std::string g_variant_key;

void use_variant(bool dark) {
    DesktopTheme t = desktop_theme();
    std::string key = t.base + (dark ? ":dark" : ":light");
    if (key == g_variant_key) return;
    GtkCssProvider* provider = gtk_css_provider_get_named(t.base.c_str(), dark ? "dark" : nullptr);
    if (!provider) provider = gtk_css_provider_get_named("Adwaita", dark ? "dark" : nullptr);
    GdkScreen* screen = gdk_screen_get_default();
    if (g_variant) gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(g_variant));
    g_variant = provider;  // owned by GTK's cache of named themes
    g_variant_key = key;
    if (provider)
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_SETTINGS + 1);
}

}  // namespace

void apply_theme(AppWindow* w) {
    bool dark = w->theme ? *w->theme == "dark" : desktop_theme().dark;
    GtkStyleContext* sc = gtk_widget_get_style_context(w->window);
    gtk_style_context_remove_class(sc, dark ? "quorl-light" : "quorl-dark");
    gtk_style_context_add_class(sc, dark ? "quorl-dark" : "quorl-light");
    use_variant(dark);
    GdkRGBA bg{};
    gdk_rgba_parse(&bg, dark ? "#1e1e1e" : "#ffffff");
    webkit_web_view_set_background_color(w->view, &bg);
}

std::string system_theme() { return desktop_theme().dark ? "dark" : "light"; }

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (!w->listened.contains(kCloseRequested)) return FALSE;  // no listener: the window goes
    post(w->port, page_event(kCloseRequested, nullptr));
    return TRUE;
}

// WebKit asks its owner to close a view when an automation session closes
// its windows as it ends (our pages never call window.close()). Unhandled,
// the window stayed and the app outlived its session whenever the driver was
// stopped before it killed the app. The window goes as it is, without the
// page's close sequence; with the last window the app exits.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    // After the signal: the view is still in use while it is emitted.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer win) {
            gtk_widget_destroy(GTK_WIDGET(win));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(w->window), g_object_unref);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->port->queue.close();
    w->port->window = nullptr;
    w->shell->release(w->port->label);
    w->view = nullptr;
    delete w;
}

// The menubar GtkApplicationWindow adds on realize, or null.
GtkWidget* find_menubar(GtkWidget* window) {
    GtkWidget* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(window),
        [](GtkWidget* child, gpointer out) {
            if (GTK_IS_MENU_BAR(child)) *static_cast<GtkWidget**>(out) = child;
        },
        &found);
    return found;
}

// The default bindings use Ctrl+Shift; a binding stored as "Cmd+…" or
// "Super+…" matches metaKey, so Super must reach the page as metaKey.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if (event->state & GDK_SUPER_MASK) event->state = static_cast<GdkModifierType>(event->state | GDK_META_MASK);
    return FALSE;
}

// The page's tooltips (its title attributes) show only while its window is
// the active one and nothing holds a grab: a menu, dialog or picker opened
// over it would otherwise keep a tooltip standing over the popup.
bool tooltips_allowed(AppWindow* w) {
    return gtk_window_is_active(GTK_WINDOW(w->window)) && gtk_grab_get_current() == nullptr;
}

gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer data) {
    if (tooltips_allowed(static_cast<AppWindow*>(data))) return FALSE;  // WebKit's handler decides
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
}

// A popup came or went: the tooltip is asked for again, and goes.
void on_grab_notify(GtkWidget* widget, gboolean, gpointer) { gtk_widget_trigger_tooltip_query(widget); }

void on_active_changed(GObject*, GParamSpec*, gpointer view) { gtk_widget_trigger_tooltip_query(GTK_WIDGET(view)); }

// GL without a GPU: Mesa is told to render in software, or there is no DRM
// render node to draw on (a virtual or headless display).
bool software_gl() {
    static const bool software = [] {
        const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        if (forced && *forced && std::strcmp(forced, "0") != 0) return true;
        GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
        if (!dir) return true;
        bool node = false;
        while (const char* name = g_dir_read_name(dir)) {
            if (!g_str_has_prefix(name, "renderD")) continue;
            std::string path = std::string("/dev/dri/") + name;
            if (access(path.c_str(), R_OK | W_OK) == 0) node = true;
        }
        g_dir_close(dir);
        return !node;
    }();
    return software;
}

}  // namespace

void prepare_web_environment() {
    // Without a GPU, Skia painting through GL puts its resource caches and
    // render targets in llvmpipe's memory in the web process (about 60 MiB
    // at the welcome view); painting on the CPU draws the same tiles without
    // them, and compositing stays as it is. A value the user set wins.
    if (software_gl()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // A terminal line of 80-170 columns is one typed array of 1-2 KB, and
    // JavaScriptCore's default size classes step by 40% there: a 117-column
    // line of 1,404 bytes took a 1,776-byte cell, a quarter of every tab's
    // scrollback. Classes 10% apart cut about 1.6 MiB per tab of 5,000 lines.
    setenv("JSC_sizeClassProgression", "1.1", 0);
}

namespace {

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    // Decision: only our own pages may call; anything else is ignored.
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_page(uri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (!text) return;
    std::string message(text);
    g_free(text);
    w->shell->on_message(w, message);
}

}  // namespace

AppWindow* GtkShell::Impl::create_window(std::shared_ptr<WindowPort> port, const quorl::app::WindowSpec& spec) {
    auto* w = new AppWindow;
    w->shell = this;
    w->port = port;

    GtkWidget* win = gtk_application_window_new(app);
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(win), static_cast<int>(*spec.x), static_cast<int>(*spec.y));

    // Client-side decorations with an empty title bar; the window buttons are
    // drawn over the page's top-left band.
    if (spec.overlay_title_bar) {
        GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_window_set_titlebar(GTK_WINDOW(win), empty);
        gtk_widget_set_no_show_all(empty, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Without a GPU a WebGL context per terminal is drawn by the CPU into
    // memory of the web process: tens of MiB each, and no faster than the
    // DOM renderer the terminals fall back to.
    if (software_gl()) webkit_settings_set_enable_webgl(settings, FALSE);
#ifdef QUORL_WEBDRIVER
    if (options.automation) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        // Test builds record policy violations where the tests can read them.
        WebKitUserScript* script = webkit_user_script_new(
            "window.__quorlViolations=[];window.__quorlTestEvents=[];document.addEventListener('securitypolicyviolation',"
            "e=>window.__quorlViolations.push(e.violatedDirective+' '+e.blockedURI));",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                              "settings", settings, "is-controlled-by-automation",
                                              static_cast<gboolean>(options.automation), nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    w->view = view;

    std::string handler_signal = "script-message-received::" + std::string(kMessageHandler);
    g_signal_connect(ucm, handler_signal.c_str(), G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler(ucm, std::string(kMessageHandler).c_str());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), w);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), w);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), w);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), w);
    g_signal_connect(view, "grab-notify", G_CALLBACK(on_grab_notify), w);
    g_signal_connect_object(win, "notify::is-active", G_CALLBACK(on_active_changed), view, G_CONNECT_DEFAULT);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    if (spec.overlay_title_bar) {
        GtkWidget* buttons = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons), "close,minimize,maximize:");
        gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "quorl-chrome");
        gtk_widget_set_halign(buttons, GTK_ALIGN_START);
        gtk_widget_set_valign(buttons, GTK_ALIGN_START);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    }
    gtk_container_add(GTK_CONTAINER(win), overlay);

    // Sizes are the page's (inner) size: the menubar comes on top of them.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.min_width), static_cast<int>(spec.min_height));
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height));

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w);

    port->window = w;
    if (port->queue.restart()) schedule_drain(port);
    apply_theme(w);
    webkit_web_view_load_uri(view, app_url(spec.url).c_str());
    gtk_widget_realize(win);
    // The size asked for is the page's: the window grows by the menubar.
    if (GtkWidget* menubar = find_menubar(win)) {
        gint menubar_height = 0;
        gtk_widget_get_preferred_height(menubar, nullptr, &menubar_height);
        gtk_window_resize(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height) + menubar_height);
    }
    gtk_widget_show_all(win);
    return w;
}

void GtkShell::Impl::relaunch() {
    std::vector<char*> argv;
    std::string program = relaunch_program();
    if (program.empty()) program = options.argv.empty() ? "quorl-app" : options.argv[0];
    argv.push_back(program.data());
    for (size_t i = 1; i < options.argv.size(); ++i) argv.push_back(options.argv[i].data());
    argv.push_back(nullptr);
    // Detached: the new process outlives this one and gets its own session.
    g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, [](gpointer) { setsid(); }, nullptr, nullptr,
                  nullptr);
    g_application_quit(G_APPLICATION(app));
}

}  // namespace quorl::shell
