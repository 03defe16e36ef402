// The window layer of quorl-app on GTK 3 + WebKitGTK 4.1.
//
// Threads: every GTK and WebKit call happens on the main thread. The Shell
// interface (events, windows, clipboard) and the channel sinks may be called
// from any thread; they queue statements on the window's PageQueue or post
// work to the main loop, and never wait for the page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/shell_interface.hpp"
#include "core/window_rules.hpp"
#include "windows.hpp"

namespace quorl::shell {

struct ShellOptions {
    // Let WebKitWebDriver drive the webviews (test builds, --automation).
    bool automation = false;
    // The command line, for relaunching.
    std::vector<std::string> argv;
};

// Settings WebKit reads from the environment when its web process starts.
// Call first in main, before any other thread exists (setenv).
void prepare_web_environment();

class GtkShell final : public quorl::app::Shell {
public:
    GtkShell(quorl::app::Dispatcher& dispatcher, ShellOptions options);
    ~GtkShell() override;

    // Runs the application: opens the main window, calls `setup` once on the
    // main thread before the event loop handles any event, and returns the
    // exit status when the last window has closed.
    int run(std::function<bool(GtkShell&)> setup);

    // Opens a saved workspace window at start-up; logs and skips on failure.
    void restore_windows(const std::vector<SavedWindow>& saved);

    void emit_all(std::string_view event, const nlohmann::json& payload) override;
    quorl::Result<void> open_window(const quorl::app::WindowSpec& spec) override;
    quorl::Result<void> clipboard_write(std::string text) override;
    void pick_path(quorl::app::PathPick pick, std::function<void(std::optional<std::string>)> done) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::shell
