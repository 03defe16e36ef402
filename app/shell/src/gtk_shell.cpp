#include "gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "assets.hpp"
#include "bridge.hpp"
#include "menu.hpp"
#include "page_queue.hpp"
#include "permissions.hpp"

#ifndef QUORL_VERSION
#define QUORL_VERSION "0.0.0"
#endif

namespace quorl::shell {

using nlohmann::json;
using quorl::app::ChannelSink;
using quorl::app::Page;

namespace {

constexpr std::size_t kMaxDrainBytes = 4 * 1024 * 1024;
constexpr const char* kCloseRequested = "quorl://close-requested";

struct AppWindow;

// The thread-safe half of a window: its label and its queue to the page.
// `window` is touched on the main thread only.
struct WindowPort {
    explicit WindowPort(PageQueueOptions options) : queue(options) {}
    std::string label;
    PageQueue queue;
    AppWindow* window = nullptr;
};

// Test builds may shorten how long a page may take nothing before its
// channels close (QUORL_TEST_PAGE_STALL_MS).
PageQueueOptions g_page_queue_options;

void schedule_drain(const std::shared_ptr<WindowPort>& port);

// Test builds driven by WebDriver also record every event in the page, where
// the tests can see it whether or not the page listens.
std::atomic<bool> g_record_events{false};

std::string page_event(std::string_view name, const json& payload) {
    std::string statement = event_statement(name, payload);
    if (g_record_events.load())
        statement = "window.__quorlTestEvents&&window.__quorlTestEvents.push([" + to_script_json(std::string(name)) +
                    "," + to_script_json(payload) + "]);" + statement;
    return statement;
}

void post(const std::shared_ptr<WindowPort>& port, std::string statement, std::uint64_t channel = 0) {
    if (port->queue.push(std::move(statement), channel)) schedule_drain(port);
}

class PageChannel final : public ChannelSink {
public:
    // epoch 0: a channel of a page that had gone already; every send fails.
    PageChannel(std::shared_ptr<WindowPort> port, std::uint64_t epoch, std::uint64_t id)
        : port_(std::move(port)), epoch_(epoch), id_(id) {}
    ~PageChannel() override { port_->queue.drop_channel(epoch_, id_); }

    bool send(std::string message_json) override {
        if (!port_->queue.channel_current(epoch_)) return false;
        post(port_, channel_statement(id_, message_json), id_);
        return true;
    }
    bool send_output(std::span<const std::uint8_t> data) override {
        if (!port_->queue.channel_current(epoch_)) return false;
        post(port_, channel_data_statement(id_, {reinterpret_cast<const char*>(data.data()), data.size()}), id_);
        return true;
    }
    bool wait_for_room(std::function<void()> wake) override {
        return port_->queue.wait_for_room(epoch_, std::move(wake));
    }

private:
    std::shared_ptr<WindowPort> port_;
    std::uint64_t epoch_;
    std::uint64_t id_;
};

class CallingPage final : public Page {
public:
    CallingPage(std::shared_ptr<WindowPort> port, std::uint64_t generation)
        : port_(std::move(port)), generation_(generation) {}
    std::string label() const override { return port_->label; }
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const json& value) override {
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        auto id = parse_channel_id(text);
        if (!id) return quorl::Error(invalid_channel_text(text));
        auto epoch = port_->queue.open_channel(generation_, *id);
        return std::shared_ptr<ChannelSink>(std::make_shared<PageChannel>(port_, epoch.value_or(0), *id));
    }

private:
    std::shared_ptr<WindowPort> port_;
    std::uint64_t generation_;
};

struct AppWindow {
    GtkShell::Impl* shell = nullptr;
    std::shared_ptr<WindowPort> port;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::set<std::string> listened;
    std::optional<std::string> theme;  // "dark" / "light"; none follows the system
    // Drag and drop in progress: paths of the dragged files, and whether the
    // page has been told about this drag yet.
    std::vector<std::string> drag_paths;
    bool drag_announced = false;
    bool drag_dropping = false;
};

}  // namespace

struct GtkShell::Impl {
    GtkShell* self = nullptr;
    quorl::app::Dispatcher& dispatcher;
    ShellOptions options;
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    std::function<bool(GtkShell&)> setup;
    int exit_status = 0;

    std::mutex mu;  // guards ports (label reservations) from any thread
    std::map<std::string, std::shared_ptr<WindowPort>> ports;

    Impl(quorl::app::Dispatcher& d, ShellOptions o) : dispatcher(d), options(std::move(o)) {}

    std::vector<std::shared_ptr<WindowPort>> all_ports() {
        std::lock_guard lock(mu);
        std::vector<std::shared_ptr<WindowPort>> out;
        for (auto& [_, p] : ports) out.push_back(p);
        return out;
    }

    // Reserves a label; the reason text when it is taken or malformed.
    quorl::Result<std::shared_ptr<WindowPort>> reserve(const std::string& label) {
        std::lock_guard lock(mu);
        if (auto refusal = window_label_refusal(label, ports.contains(label))) return quorl::Error(*refusal);
        auto port = std::make_shared<WindowPort>(g_page_queue_options);
        port->label = label;
        ports.emplace(label, port);
        return port;
    }

    void release(const std::string& label) {
        std::lock_guard lock(mu);
        ports.erase(label);
    }

    AppWindow* create_window(std::shared_ptr<WindowPort> port, const quorl::app::WindowSpec& spec);
    void on_message(AppWindow* w, const std::string& text);
    quorl::Result<json> shell_operation(AppWindow* w, const std::string& cmd, const json& args);
    void open_external(const std::string& url);
    void install_menu();
    void relaunch();
};

namespace {

// ---- draining the queue on the main thread -------------------------------

void drain(const std::shared_ptr<WindowPort>& port);

gboolean drain_idle(gpointer data) {
    auto* port = static_cast<std::shared_ptr<WindowPort>*>(data);
    drain(*port);
    return G_SOURCE_REMOVE;
}

void delete_port(gpointer data) { delete static_cast<std::shared_ptr<WindowPort>*>(data); }

void schedule_drain(const std::shared_ptr<WindowPort>& port) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, new std::shared_ptr<WindowPort>(port), delete_port);
}

void drained(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<WindowPort>> port(static_cast<std::shared_ptr<WindowPort>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if ((*port)->queue.finished()) schedule_drain(*port);
}

void drain(const std::shared_ptr<WindowPort>& port) {
    // Not built yet: the window schedules a drain once it exists.
    if (port->window == nullptr || port->window->view == nullptr) return;
    std::string statements = port->queue.take(kMaxDrainBytes);
    if (statements.empty()) return;
    std::string script = drain_script(statements);
    webkit_web_view_evaluate_javascript(port->window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, drained, new std::shared_ptr<WindowPort>(port));
}

// ---- the custom scheme ----------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (uri && is_app_page(uri)) asset = load_asset(embedded_assets(), path ? path : "/");

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");

    GBytes* bytes;
    std::string mime;
    int status = 200;
    if (asset) {
        mime = asset->mime_type;
        auto* owned = new std::vector<unsigned char>(std::move(asset->bytes));
        bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
                                           owned);
    } else {
        static const char kNotFound[] = "Not Found";
        mime = "text/plain";
        status = 404;
        bytes = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // With headers set, WebKit reads the type from them too.
    soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- page to native ---------------------------------------------------------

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

// ---- navigation: only our pages; allowed links go to the opener ----------------

WebKitWebView* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && (target.empty() || target == "about:blank")) {
        // window.open() without a URL: the page sets the location afterwards;
        // on_create hands it a throwaway view that forwards that location.
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (opener_scope_allows(target)) w->shell->open_external(target);
    return TRUE;
}

// A hidden view for window.open() without a URL: the first real location the
// page gives it goes to the opener, then the view is dropped.
gboolean on_popup_policy(WebKitWebView* popup, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav)));
    std::string target = uri ? uri : "";
    if (target.empty() || target == "about:blank") {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (opener_scope_allows(target)) shell->open_external(target);
    g_idle_add(
        [](gpointer p) {
            gtk_widget_destroy(GTK_WIDGET(p));
            return G_SOURCE_REMOVE;
        },
        g_object_ref_sink(popup));
    return TRUE;
}

WebKitWebView* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (!target.empty() && target != "about:blank") {
        if (opener_scope_allows(target)) w->shell->open_external(target);
        return nullptr;
    }
    auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
    g_signal_connect(popup, "decide-policy", G_CALLBACK(on_popup_policy), w->shell);
    return popup;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        // A new page: replies and channels of the old one end here.
        w->port->queue.new_page();
        w->listened.clear();
    }
}

// ---- window events ---------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (!w->listened.contains(kCloseRequested)) return FALSE;  // no listener: the window goes
    post(w->port, page_event(kCloseRequested, nullptr));
    return TRUE;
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

// The page's key bindings say "Cmd": Super must reach it as metaKey.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if (event->state & GDK_SUPER_MASK) event->state = static_cast<GdkModifierType>(event->state | GDK_META_MASK);
    return FALSE;
}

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

// The look of the window buttons drawn over the page.
const char* kChromeCss =
    "headerbar.quorl-chrome { background: transparent; border: none; box-shadow: none; min-height: 0;"
    " padding: 4px 8px; }\n"
    "headerbar.quorl-chrome button { min-height: 20px; min-width: 20px; padding: 2px; }\n"
    "window.quorl-dark headerbar.quorl-chrome button { color: #e6e6e6; }\n"
    "window.quorl-light headerbar.quorl-chrome button { color: #333333; }\n";

void apply_theme(AppWindow* w) {
    GtkStyleContext* sc = gtk_widget_get_style_context(w->window);
    gtk_style_context_remove_class(sc, "quorl-dark");
    gtk_style_context_remove_class(sc, "quorl-light");
    if (w->theme) gtk_style_context_add_class(sc, w->theme == "dark" ? "quorl-dark" : "quorl-light");
    GdkRGBA bg{};
    bool dark = w->theme ? *w->theme == "dark" : false;
    if (!w->theme) {
        gboolean prefer_dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        dark = prefer_dark;
    }
    gdk_rgba_parse(&bg, dark ? "#1e1e1e" : "#ffffff");
    webkit_web_view_set_background_color(w->view, &bg);
}

std::string system_theme() {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    bool dark = prefer_dark || (name && g_strrstr(name, "dark")) || (name && g_strrstr(name, "Dark"));
    g_free(name);
    return dark ? "dark" : "light";
}

}  // namespace

// ---- windows -----------------------------------------------------------------------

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
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), w);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), w);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), w);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), w);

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

void GtkShell::Impl::open_external(const std::string& url) {
#ifdef QUORL_WEBDRIVER
    // Test hook: record instead of starting the desktop's handler.
    if (const char* log = g_getenv("QUORL_TEST_OPENER_LOG")) {
        std::ofstream(log, std::ios::app) << url << '\n';
        return;
    }
#endif
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::Impl::relaunch() {
    std::vector<char*> argv;
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    std::string program = exe ? exe : (options.argv.empty() ? "quorl-app" : options.argv[0]);
    g_free(exe);
    argv.push_back(program.data());
    for (size_t i = 1; i < options.argv.size(); ++i) argv.push_back(options.argv[i].data());
    argv.push_back(nullptr);
    // Detached: the new process outlives this one and gets its own session.
    g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, [](gpointer) { setsid(); }, nullptr, nullptr,
                  nullptr);
    g_application_quit(G_APPLICATION(app));
}

// ---- calls from the page ------------------------------------------------------------

void GtkShell::Impl::on_message(AppWindow* w, const std::string& text) {
#ifdef QUORL_WEBDRIVER
    // Cold-start benchmark: the page's first call means its script runs.
    if (g_getenv("QUORL_BENCH_EXIT_ON_FIRST_CALL")) _exit(0);
#endif
    auto call = parse_call(text);
    if (!call) {
        if (auto id = call_id_of(text)) post(w->port, reject_statement(*id, "Invalid message"));
        return;
    }
    auto port = w->port;
    if (is_shell_command(call->cmd)) {
        if (!shell_command_allowed(call->cmd)) {
            post(port, reject_statement(call->id, permission_denied_text(call->cmd)));
            return;
        }
        // Shell operations touch GTK, so they run here on the main thread.
        auto result = shell_operation(w, call->cmd, call->args);
        if (result)
            post(port, resolve_statement(call->id, *result));
        else
            post(port, reject_statement(call->id, result.error().message()));
        return;
    }
    auto page = std::make_shared<CallingPage>(port, port->queue.generation());
    const std::uint64_t id = call->id;
    const std::string name = call->cmd;
    bool known = dispatcher.dispatch(
        quorl::app::IncomingCall{call->cmd, std::move(call->args), page},
        [port, id](quorl::app::CommandOutcome outcome) {
            if (outcome)
                post(port, resolve_statement(id, *outcome));
            else
                post(port, reject_statement(id, outcome.error().message()));
        });
    if (!known) post(port, reject_statement(id, quorl::app::Dispatcher::not_found_text(name)));
}

namespace {

std::string arg_string(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) throw quorl::Error(std::string("missing text argument `") + key + "`");
    return it->get<std::string>();
}

json size_json(int w, int h, int scale) { return json{{"width", w * scale}, {"height", h * scale}}; }

}  // namespace

quorl::Result<json> GtkShell::Impl::shell_operation(AppWindow* w, const std::string& cmd, const json& args) try {
    GtkWindow* win = GTK_WINDOW(w->window);
    const int scale = gtk_widget_get_scale_factor(w->window);
    const std::string op = cmd.substr(std::strlen("plugin:"));

    if (op == "window|set_title") {
        gtk_window_set_title(win, arg_string(args, "value").c_str());
        return json(nullptr);
    }
    if (op == "window|title") return json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (op == "window|set_theme") {
        auto it = args.find("value");
        if (it == args.end() || it->is_null())
            w->theme.reset();
        else if (it->is_string() && (*it == "dark" || *it == "light"))
            w->theme = it->get<std::string>();
        else
            return quorl::Error("theme must be \"dark\", \"light\" or null");
        apply_theme(w);
        return json(nullptr);
    }
    if (op == "window|theme") return json(w->theme ? *w->theme : system_theme());
    if (op == "window|start_dragging") {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
        gint x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
        return json(nullptr);
    }
    if (op == "window|outer_position" || op == "window|inner_position") {
        gint x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (op == "window|outer_size") {
        gint width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        return size_json(width, height, scale);
    }
    if (op == "window|inner_size" || op == "webview|webview_size") {
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
        return size_json(a.width, a.height, scale);
    }
    if (op == "webview|webview_position") return json{{"x", 0}, {"y", 0}};
    if (op == "window|scale_factor") return json(scale);
    if (op == "window|destroy") {
        gtk_widget_destroy(w->window);  // no close request
        return json(nullptr);
    }
    if (op == "window|close") {
        gtk_window_close(win);  // as if the close button was used
        return json(nullptr);
    }
    if (op == "window|is_focused") return json(static_cast<bool>(gtk_window_is_active(win)));
    if (op == "window|is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(win)));
    if (op == "window|is_minimized") {
        GdkWindow* gw = gtk_widget_get_window(w->window);
        return json(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
    }
    if (op == "window|is_fullscreen") {
        GdkWindow* gw = gtk_widget_get_window(w->window);
        return json(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN));
    }
    if (op == "window|is_visible") return json(static_cast<bool>(gtk_widget_get_visible(w->window)));
    if (op == "window|is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(win)));
    if (op == "window|is_resizable") return json(static_cast<bool>(gtk_window_get_resizable(win)));
    if (op == "window|is_maximizable" || op == "window|is_minimizable" || op == "window|is_closable" ||
        op == "window|is_enabled")
        return json(true);
    if (op == "window|is_always_on_top") return json(false);
    if (op == "window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
        return json(nullptr);
    }
    if (op == "window|get_all_windows" || op == "webview|get_all_webviews") {
        json labels = json::array();
        for (auto& p : all_ports()) labels.push_back(p->label);
        return labels;
    }
    if (op == "webview|internal_toggle_devtools") return json(nullptr);
    if (op == "event|listen") {
        w->listened.insert(arg_string(args, "event"));
        return json(nullptr);
    }
    if (op == "event|unlisten") {
        w->listened.erase(arg_string(args, "event"));
        return json(nullptr);
    }
    if (op == "event|emit") {
        auto it = args.find("payload");
        self->emit_all(arg_string(args, "event"), it == args.end() ? json(nullptr) : *it);
        return json(nullptr);
    }
    if (op == "event|emit_to") {
        auto it = args.find("payload");
        const std::string target = arg_string(args, "target");
        for (auto& p : all_ports())
            if (p->label == target) post(p, page_event(arg_string(args, "event"), it == args.end() ? json(nullptr) : *it));
        return json(nullptr);
    }
    if (op == "app|version") return json(QUORL_VERSION);
    if (op == "app|name") return json("Quorl");
    if (op == "app|identifier") return json("dev.quorl.app");
    if (op == "app|bundle_type") return json(nullptr);
    if (op == "app|shell_version") {
        return json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                    "." + std::to_string(webkit_get_micro_version()));
    }
    if (op == "app|register_listener" || op == "app|remove_listener") return json(nullptr);
    if (op == "opener|open_url") {
        const std::string url = arg_string(args, "url");
        if (!opener_scope_allows(url)) return quorl::Error(opener_refused_text(url));
        open_external(url);
        return json(nullptr);
    }
    if (op == "opener|reveal_item_in_dir") {
        const std::string path = arg_string(args, "path");
        if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
            return quorl::Error("Path not found: " + path);
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        // The file manager's ShowItems selects the item in its folder; when no
        // file manager answers on the bus, open the folder itself.
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bool shown = false;
        if (bus && uri) {
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
            if (reply) {
                shown = true;
                g_variant_unref(reply);
            }
            g_clear_error(&error);
        }
        if (bus) g_object_unref(bus);
        g_free(uri);
        if (!shown) {
            gchar* dir = g_path_get_dirname(path.c_str());
            gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
            if (dir_uri) g_app_info_launch_default_for_uri_async(dir_uri, nullptr, nullptr, nullptr, nullptr);
            g_free(dir_uri);
            g_free(dir);
        }
        return json(nullptr);
    }
    if (op == "process|restart") {
        relaunch();
        return json(nullptr);
    }
    // No update endpoint is configured: there is never an update, and no request is made.
    if (op == "updater|check") return json(nullptr);
    if (op == "updater|download" || op == "updater|install" || op == "updater|download_and_install")
        return quorl::Error("No update available");
    return quorl::Error(cmd + " is not available on this platform");
} catch (const quorl::Error& e) {
    return e;
}

// ---- menu ------------------------------------------------------------------------------

namespace {

AppWindow* active_window(GtkShell::Impl* shell) {
    GtkWindow* active = gtk_application_get_active_window(shell->app);
    for (auto& p : shell->all_ports())
        if (p->window && GTK_WINDOW(p->window->window) == active) return p->window;
    return nullptr;
}

void edit_command(GtkShell::Impl* shell, const char* command) {
    if (auto* w = active_window(shell)) webkit_web_view_execute_editing_command(w->view, command);
}

struct MenuAction {
    const char* name;
    void (*run)(GtkShell::Impl*);
};

const MenuAction kActions[] = {
    {"about",
     [](GtkShell::Impl* s) {
         auto* w = active_window(s);
         gtk_show_about_dialog(w ? GTK_WINDOW(w->window) : nullptr, "program-name", "Quorl", "version", QUORL_VERSION,
                               "comments", "Quorl - persistent terminal session manager", nullptr);
     }},
    {"settings",
     [](GtkShell::Impl* s) {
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

void on_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    const char* name = g_action_get_name(G_ACTION(action));
    for (const auto& a : kActions)
        if (std::strcmp(a.name, name) == 0) a.run(shell);
}

}  // namespace

void GtkShell::Impl::install_menu() {
    for (const auto& a : kActions) {
        GSimpleAction* action = g_simple_action_new(a.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_action), this);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
        g_object_unref(action);
    }
    // No bare Ctrl accelerator that a terminal needs: Ctrl+Z, Ctrl+W, Ctrl+Q,
    // Ctrl+C ... all reach the page. Undo and Redo stay with the page's editor.
    for (const auto& a : menu_accelerators()) {
        const std::string action(a.action), keys(a.keys);
        const gchar* accels[] = {keys.c_str(), nullptr};
        gtk_application_set_accels_for_action(app, action.c_str(), accels);
    }

    GMenu* bar = g_menu_new();
    GMenu* quorl = g_menu_new();
    GMenu* about = g_menu_new();
    g_menu_append(about, "About Quorl", "app.about");
    GMenu* settings = g_menu_new();
    g_menu_append(settings, "Settings...", "app.settings");
    GMenu* quit = g_menu_new();
    g_menu_append(quit, "Quit", "app.quit");
    g_menu_append_section(quorl, nullptr, G_MENU_MODEL(about));
    g_menu_append_section(quorl, nullptr, G_MENU_MODEL(settings));
    g_menu_append_section(quorl, nullptr, G_MENU_MODEL(quit));

    GMenu* edit = g_menu_new();
    GMenu* history = g_menu_new();
    g_menu_append(history, "Undo", "app.undo");
    g_menu_append(history, "Redo", "app.redo");
    GMenu* clip = g_menu_new();
    g_menu_append(clip, "Cut", "app.cut");
    g_menu_append(clip, "Copy", "app.copy");
    g_menu_append(clip, "Paste", "app.paste");
    g_menu_append(clip, "Select All", "app.select-all");
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(clip));

    GMenu* window = g_menu_new();
    GMenu* minimize = g_menu_new();
    g_menu_append(minimize, "Minimize", "app.minimize");
    GMenu* close = g_menu_new();
    g_menu_append(close, "Close Window", "app.close");
    g_menu_append_section(window, nullptr, G_MENU_MODEL(minimize));
    g_menu_append_section(window, nullptr, G_MENU_MODEL(close));

    g_menu_append_submenu(bar, "Quorl", G_MENU_MODEL(quorl));
    g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    for (GMenu* m : {bar, quorl, about, settings, quit, edit, history, clip, window, minimize, close}) g_object_unref(m);
}

// ---- the Shell interface, from any thread ------------------------------------------------

GtkShell::GtkShell(quorl::app::Dispatcher& dispatcher, ShellOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(options))) {
    impl_->self = this;
}

GtkShell::~GtkShell() = default;

void GtkShell::emit_all(std::string_view event, const nlohmann::json& payload) {
    const std::string statement = page_event(event, payload);
    for (auto& p : impl_->all_ports()) post(p, statement);
}

namespace {
struct PendingWindow {
    GtkShell::Impl* shell;
    std::shared_ptr<WindowPort> port;
    quorl::app::WindowSpec spec;
};
}  // namespace

quorl::Result<void> GtkShell::open_window(const quorl::app::WindowSpec& spec) {
    auto port = impl_->reserve(spec.label);
    if (!port) return std::move(port).error();
    auto* pending = new PendingWindow{impl_.get(), std::move(port).value(), spec};
    // The label is taken from here on, so a second request fails at once; the
    // window itself is built on the main thread.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) {
            std::unique_ptr<PendingWindow> p(static_cast<PendingWindow*>(data));
            p->shell->create_window(p->port, p->spec);
            return G_SOURCE_REMOVE;
        },
        pending);
    return {};
}

quorl::Result<void> GtkShell::clipboard_write(std::string text) {
    auto* owned = new std::string(std::move(text));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) {
            std::unique_ptr<std::string> t(static_cast<std::string*>(data));
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, t->data(), static_cast<gint>(t->size()));
            gtk_clipboard_store(clipboard);
            return G_SOURCE_REMOVE;
        },
        owned);
    return {};
}

void GtkShell::restore_windows(const std::vector<SavedWindow>& saved) {
    // Entry 0 is the main window; every further entry is a workspace window.
    for (size_t i = 1; i < saved.size(); ++i) {
        quorl::app::WindowSpec spec;
        spec.label = quorl::app::workspace_window_label(saved[i].workspace_id);
        spec.url = quorl::app::workspace_window_page(saved[i].workspace_id);
        auto port = impl_->reserve(spec.label);
        if (!port) {
            std::fprintf(stderr, "Failed to restore window %zu: %s\n", i, port.error().message().c_str());
            continue;
        }
        auto* main = impl_->all_ports().empty() ? nullptr : impl_->all_ports().front()->window;
        const int scale = main ? gtk_widget_get_scale_factor(main->window) : 1;
        auto g = restored_geometry(saved[i], scale);
        spec.width = g.width;
        spec.height = g.height;
        spec.x = g.x;
        spec.y = g.y;
        impl_->create_window(std::move(port).value(), spec);
    }
}

namespace {

#ifdef QUORL_WEBDRIVER
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    for (auto& p : shell->all_ports())
        if (p->label == "main" && p->window) return p->window->view;
    for (auto& p : shell->all_ports())
        if (p->window) return p->window->view;
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorl-app");
    webkit_application_info_set_version(info, 0, 1, 3);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}
#endif

void on_activate(GtkApplication*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    if (!impl->all_ports().empty()) return;  // activated again: nothing new to open

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kChromeCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    impl->context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorl");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorl");
    webkit_web_context_register_uri_scheme(impl->context, "quorl", serve_asset, nullptr, nullptr);
#ifdef QUORL_WEBDRIVER
    if (impl->options.automation) {
        g_record_events.store(true);
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl);
    }
#endif

    // Application windows pick the menubar up as they are built.
    impl->install_menu();

    quorl::app::WindowSpec main_spec;
    main_spec.label = "main";
    main_spec.url = "index.html";
    auto port = impl->reserve(main_spec.label);
    impl->create_window(std::move(port).value(), main_spec);

    // The windows need the state before they handle any event, so the setup
    // runs here, blocking, before the loop dispatches the page's first call.
    if (impl->setup && !impl->setup(*impl->self)) {
        impl->exit_status = 1;
        g_application_quit(G_APPLICATION(impl->app));
        return;
    }
}

// Closes the channels of pages that have taken nothing for too long, so the
// session output they hold back flows again for everyone else; the page is
// told, and its views attach again with history.
gboolean check_stalled_pages(gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    for (auto& port : impl->all_ports()) {
        auto ids = port->queue.close_stalled_channels();
        if (ids.empty()) continue;
        std::fprintf(stderr, "quorl-app: window %s took nothing for %lld ms; closed %zu output channels\n",
                     port->label.c_str(), static_cast<long long>(g_page_queue_options.stall.count()), ids.size());
        post(port, page_event(kChannelsClosedEvent, json{{"channels", ids}}));
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int GtkShell::run(std::function<bool(GtkShell&)> setup) {
    impl_->setup = std::move(setup);
#ifdef QUORL_WEBDRIVER
    if (const char* ms = std::getenv("QUORL_TEST_PAGE_STALL_MS"); ms && impl_->options.automation)
        g_page_queue_options.stall = std::chrono::milliseconds(std::max(1L, std::atol(ms)));
#endif
    const auto stall_ms = static_cast<guint>(g_page_queue_options.stall.count());
    const guint stall_watch = g_timeout_add(std::clamp<guint>(stall_ms / 4, 1, 1000), check_stalled_pages, impl_.get());
    // Not unique: a second quorl-app is a process of its own that connects to
    // the same daemon.
    impl_->app = gtk_application_new("dev.quorl.app", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
    // Our own options are read by main; GTK gets only the program name.
    char* argv0[] = {const_cast<char*>("quorl-app"), nullptr};
    int status = g_application_run(G_APPLICATION(impl_->app), 1, argv0);
    g_source_remove(stall_watch);
    g_object_unref(impl_->app);
    impl_->app = nullptr;
    return impl_->exit_status != 0 ? impl_->exit_status : status;
}

}  // namespace quorl::shell
