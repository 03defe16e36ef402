/*
 * Puts two rows in the command table that let a page open a workspace window and write to the
 * clipboard. Each decodes one required string, then calls the shell found in the call's context. A
 * shell failure becomes a rejection text with a prefix naming the action, and success answers
 * null.
 */
#include "core/commands/window.hpp"

#include "core/dispatcher.hpp"
#include "core/window_rules.hpp"

#include <fmt/format.h>

namespace quorl::app {

namespace {

struct OpenWindowArgs {
    std::string workspace_id;
};

struct ClipboardArgs {
    std::string text;
};

}  // namespace

void register_window_commands(Dispatcher& dispatcher) {
    dispatcher.add(make_command(
        "open_new_window",
        [](ArgReader& r) { return OpenWindowArgs{r.required<std::string>("workspaceId")}; },
        [](CommandContext& ctx, OpenWindowArgs a) -> asio::awaitable<CommandOutcome> {
            // The shell is null until the window layer has been set, so this is checked on each
            // call and not at registration.
            if (ctx.shell == nullptr) co_return quorl::Error("Failed to create window: no window system");
            WindowSpec spec;
            spec.label = workspace_window_label(a.workspace_id);
            spec.url = workspace_window_page(a.workspace_id);
            auto opened = ctx.shell->open_window(spec);
            if (!opened) co_return quorl::Error(fmt::format("Failed to create window: {}", opened.error().message()));
            co_return nlohmann::json(nullptr);
        }));

    dispatcher.add(make_command(
        "clipboard_write",
        [](ArgReader& r) { return ClipboardArgs{r.required<std::string>("text")}; },
        [](CommandContext& ctx, ClipboardArgs a) -> asio::awaitable<CommandOutcome> {
            if (ctx.shell == nullptr) co_return quorl::Error("Failed to write to the clipboard: no window system");
            // The text is a copy owned by this call, so it can be moved on.
            auto written = ctx.shell->clipboard_write(std::move(a.text));
            if (!written)
                co_return quorl::Error(fmt::format("Failed to write to the clipboard: {}", written.error().message()));
            co_return nlohmann::json(nullptr);
        }));
}

}  // namespace quorl::app
