// What the files of the window layer share: a window's two halves, the
// shell's state, and how statements reach a page. Main thread only, except
// where a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtk_shell.hpp"
#include "page_queue.hpp"
#include "windows.hpp"

#ifndef QUORL_VERSION
#define QUORL_VERSION "0.0.0"
#endif

namespace quorl::shell {

using nlohmann::json;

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
extern PageQueueOptions g_page_queue_options;

void schedule_drain(const std::shared_ptr<WindowPort>& port);

// Test builds driven by WebDriver also record every event in the page, where
// the tests can see it whether or not the page listens.
extern std::atomic<bool> g_record_events;

// A page event statement (recorded for the tests in automation builds).
std::string page_event(std::string_view name, const json& payload);
// Queues a statement for the page; any thread.
void post(const std::shared_ptr<WindowPort>& port, std::string statement, std::uint64_t channel = 0);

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
    void open_external(const std::string& url);
    void install_menu();
    void relaunch();
};

// The look of the window buttons drawn over the page.
extern const char* const kChromeCss;
void apply_theme(AppWindow* w);
std::string system_theme();

// Signal handlers, one file per concern.
void serve_asset(WebKitURISchemeRequest* request, gpointer);  // scheme.cpp
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);  // navigation.cpp
WebKitWebView* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer data);  // drag_drop.cpp
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data);
void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data);
void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data);
#ifdef QUORL_WEBDRIVER
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);  // automation.cpp
#endif

}  // namespace quorl::shell
