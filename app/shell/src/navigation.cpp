// Navigation: only our pages load in a window; allowed links go to the
// opener, everything else is refused.
#include <fstream>

#include "permissions.hpp"
#include "bridge.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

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

namespace {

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

}  // namespace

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

}  // namespace quorl::shell
