#include "gtk_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge.hpp"
#include "page_queue.hpp"
#include "ops/ops.hpp"
#include "permissions.hpp"
#include "shell_internal.hpp"
#include "app_icon.hpp"
#include "updater_ops.hpp"

namespace quorl::shell {

using nlohmann::json;
using quorl::app::ChannelSink;
using quorl::app::Page;

PageQueueOptions g_page_queue_options;
std::atomic<bool> g_record_events{false};

std::string page_event(std::string_view name, const json& payload) {
    std::string statement = event_statement(name, payload);
    if (g_record_events.load())
        statement = "window.__quorlTestEvents&&window.__quorlTestEvents.push([" + to_script_json(std::string(name)) +
                    "," + to_script_json(payload) + "]);" + statement;
    return statement;
}

void post(const std::shared_ptr<WindowPort>& port, std::string statement, std::uint64_t channel) {
    if (port->queue.push(std::move(statement), channel)) schedule_drain(port);
}

namespace {

class PageChannel final : public ChannelSink {
public:
    // epoch 0: a channel of a page that had gone already; every send fails.
    PageChannel(std::shared_ptr<WindowPort> port, std::uint64_t epoch, std::uint64_t id)
        : port_(std::move(port)), epoch_(epoch), id_(id) {}
    ~PageChannel() override { port_->queue.drop_channel(epoch_, id_); }

    bool send_json(const nlohmann::ordered_json& message) override {
        if (!port_->queue.channel_current(epoch_)) return false;
        std::lock_guard lock(mu_);
        // Output held back for a character's end goes before the message
        // that ends it (the exit).
        if (auto rest = pieces_.rest()) push(std::move(*rest));
        post(port_, channel_statement(id_, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
             id_);
        return true;
    }
    bool send_bytes(std::span<const std::uint8_t> data) override {
        if (!port_->queue.channel_current(epoch_)) return false;
        std::lock_guard lock(mu_);
        if (auto piece = pieces_.next({reinterpret_cast<const char*>(data.data()), data.size()}))
            push(std::move(*piece));
        return true;
    }
    bool wait_for_room(std::function<void()> wake) override {
        return port_->queue.wait_for_room(epoch_, std::move(wake));
    }

private:
    void push(DataStatement piece) {
        if (port_->queue.push(std::move(piece), id_)) schedule_drain(port_);
    }

    std::shared_ptr<WindowPort> port_;
    std::uint64_t epoch_;
    std::uint64_t id_;
    std::mutex mu_;  // keeps the pieces and their order
    OutputPieces pieces_{id_};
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

// ---- draining the queue on the main thread -------------------------------

void drain(const std::shared_ptr<WindowPort>& port);

gboolean drain_idle(gpointer data) {
    auto* port = static_cast<std::shared_ptr<WindowPort>*>(data);
    drain(*port);
    return G_SOURCE_REMOVE;
}

void delete_port(gpointer data) { delete static_cast<std::shared_ptr<WindowPort>*>(data); }

}  // namespace

void schedule_drain(const std::shared_ptr<WindowPort>& port) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, new std::shared_ptr<WindowPort>(port), delete_port);
}

namespace {

void drained(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<WindowPort>> port(static_cast<std::shared_ptr<WindowPort>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        g_printerr("drain failed: %s\n", error->message);
        g_error_free(error);
    }
    if ((*port)->queue.finished()) schedule_drain(*port);
}

// The base64 arguments of a drain, one string parameter each (WebKit hands
// strings over as they are; it refuses arrays of them). The strings take over
// the text without a copy.
GVariant* drain_arguments(std::vector<std::string> data) {
    if (data.empty()) return nullptr;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto* owned = new std::string(std::move(data[i]));
        GVariant* text = g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                                 [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        g_variant_builder_add(&args, "{sv}", drain_argument(i).c_str(), text);
    }
    return g_variant_builder_end(&args);
}

void drain(const std::shared_ptr<WindowPort>& port) {
    // Not built yet: the window schedules a drain once it exists.
    if (port->window == nullptr || port->window->view == nullptr) return;
    std::vector<std::string> data;
    std::string statements = port->queue.take(kMaxDrainBytes, &data);
    if (statements.empty()) return;
    std::string script = drain_script(statements);
    // WebKit takes a reference of its own and never sinks a floating one:
    // ours is dropped here, or every drain's output would stay in memory.
    GVariant* arguments = drain_arguments(std::move(data));
    if (arguments) g_variant_ref_sink(arguments);
    webkit_web_view_call_async_javascript_function(port->window->view, script.data(),
                                                   static_cast<gssize>(script.size()), arguments, nullptr, nullptr,
                                                   nullptr, drained, new std::shared_ptr<WindowPort>(port));
    if (arguments) g_variant_unref(arguments);
}

}  // namespace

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
        const ShellOp* row = find_shell_op(call->cmd);
        if (!row) {
            post(port, reject_statement(call->id, permission_denied_text(call->cmd)));
            return;
        }
        // Update work is network and disk: it runs off the GTK thread and
        // answers through the page queue.
        if (is_updater_operation(call->cmd)) {
            run_updater_operation(call->cmd, call->args, [port, id = call->id](quorl::Result<json> r) {
                post(port, r ? resolve_statement(id, *r) : reject_statement(id, r.error().message()));
            });
            return;
        }
        // Shell operations touch GTK, so they run here on the main thread.
        OpCall op{*this, *w, call->args};
        auto result = run_shell_op(*row, op);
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

void on_activate(GtkApplication*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    if (!impl->all_ports().empty()) return;  // activated again: nothing new to open

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kChromeCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    install_app_icon();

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
