// The window layer as the core sees it. The GTK shell implements these; the
// core never includes GTK, so commands run headless in tests with fakes.
//
// Threads: every member may be called from any thread (command runtime,
// application runtime). Implementations queue work for the main thread and
// return at once; nothing here blocks on the page.
#pragma once

#include <quorl/base/error.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::app {

// One channel from a command to the page that called it (session output,
// transfer progress). Messages arrive at the page in the order they were sent.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    // Queues one message, keys in the order given. Returns false once the
    // page is gone (window closed, page reloaded, or its channels closed
    // because it took nothing for too long): the sender should stop. Never
    // blocks.
    virtual bool send_json(const nlohmann::ordered_json& message) = 0;
    // Queues the message {"type":"Data","data":<bytes>}. How they travel is
    // the sink's choice (the shell sends UTF-8 text as a string, other bytes
    // as base64 for an array); by default they are a JSON list of numbers.
    virtual bool send_bytes(std::span<const std::uint8_t> data);
    // Back-pressure for senders that can wait: returns false when the page
    // can take more now (or is gone, which the next send reports); otherwise
    // calls `wake` once, from any thread, when it can or has gone.
    virtual bool wait_for_room(std::function<void()> wake) {
        (void)wake;
        return false;
    }
};

// The page (webview) that made a call.
class Page {
public:
    virtual ~Page() = default;
    // The window label, "main" for the main window.
    virtual std::string label() const = 0;
    // Turns the value the page passed for a channel argument into a sink.
    // A failure's message is the shell's own channel text, shown to the page
    // unchanged.
    virtual quorl::Result<std::shared_ptr<ChannelSink>> channel(const nlohmann::json& value) = 0;
};

// A window to open with a page of the embedded front end.
struct WindowSpec {
    std::string label;
    std::string url;  // relative to the front end's root, e.g. "index.html?workspace=..."
    std::string title = "Quorl";
    double width = 1200;  // inner size, logical pixels
    double height = 800;
    std::optional<double> x;  // position, logical pixels; absent lets the shell place it
    std::optional<double> y;
    double min_width = 600;
    double min_height = 400;
    bool hidden_title = true;
    bool overlay_title_bar = true;
};

// A native file dialog to show.
struct PathPick {
    bool save = false;
    std::string title;
    std::optional<std::string> start;  // open: where the dialog starts (an existing entry)
    std::string suggested_name;        // save: the name filled in
};

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event (e.g. "quorl://state-changed" with "hosts") to the page
    // of every open window, the caller's included.
    virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;

    // Opens a window. Fails with the shell's text (a label already in use).
    virtual quorl::Result<void> open_window(const WindowSpec&) { return quorl::Error("Windows are not supported"); }

    // Puts text on the system clipboard.
    virtual quorl::Result<void> clipboard_write(std::string) { return quorl::Error("Clipboard is not supported"); }

    // Shows a file dialog without blocking the calling thread; `done` gets
    // the chosen path (lossy UTF-8), or none when the user cancels, exactly
    // once and from any thread. Without dialogs the answer is none.
    virtual void pick_path(PathPick pick, std::function<void(std::optional<std::string>)> done) {
        (void)pick;
        done(std::nullopt);
    }
};

// The event every window listens to for changes made by another window.
inline constexpr std::string_view kStateChangedEvent = "quorl://state-changed";

}  // namespace quorl::app
