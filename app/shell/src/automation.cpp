// Test builds: WebKitWebDriver may drive the windows (--automation).
#ifdef QUORL_WEBDRIVER
#include "quorl/base/version.hpp"
#include "shell_internal.hpp"

namespace quorl::shell {

namespace {

// Hands the session a view that already exists: the "main" window's if it is open, otherwise that
// of the first port with a window. A port can outlast its window, whose pointer is then null,
// hence the checks.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    for (auto& p : shell->all_ports())
        if (p->label == "main" && p->window) return p->window->view;
    for (auto& p : shell->all_ports())
        if (p->window) return p->window->view;
    return nullptr;
}

}  // namespace

// data must point to the GtkShell::Impl, because it is passed on to on_automation_view, which
// casts it back.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorl-app");
    webkit_application_info_set_version(info, quorl::kVersionMajor, quorl::kVersionMinor, quorl::kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace quorl::shell
#endif
