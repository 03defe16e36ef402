// open_new_window and clipboard_write through the real dispatcher table, with
// a window layer that keeps labels the way the GTK shell does.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <set>

#include "compose/registry.hpp"
#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/window_rules.hpp"
#include "windows.hpp"

using namespace quorl::app;
using nlohmann::json;

namespace {

// Runs each label through window_label_refusal against its own set of taken labels, so the refusal
// texts the tests compare come from the shared rule and not from this class.
class LabelKeepingShell : public Shell {
public:
    void emit_all(std::string_view, const json&) override {}
    quorl::Result<void> open_window(const WindowSpec& spec) override {
        std::lock_guard lock(mu);
        // The duplicate flag is read before the insert below. A refused label returns here and
        // leaves both `labels` and `opened` as they were.
        if (auto refusal = quorl::shell::window_label_refusal(spec.label, labels.contains(spec.label)))
            return quorl::Error(*refusal);
        labels.insert(spec.label);
        opened.push_back(spec);
        return {};
    }
    quorl::Result<void> clipboard_write(std::string text) override {
        clipboard = std::move(text);
        return {};
    }
    std::mutex mu;
    // "main" counts as taken from the start, so a request for that label would be a duplicate.
    std::set<std::string> labels{"main"};
    std::vector<WindowSpec> opened;
    std::string clipboard;
};

class WindowCommands : public ::testing::Test {
protected:
    WindowCommands() : runtime(2), dispatcher(runtime.executor()) {
        register_all_commands(dispatcher, AppSlots{});
        dispatcher.set_shell(&shell);
    }
    CommandOutcome call(std::string_view name, json args) {
        // Blocks the test thread until the coroutine has finished on the runtime, which keeps the
        // by-reference captures valid. An empty optional from invoke makes value() throw, so a
        // missing outcome fails the test.
        return asio::co_spawn(runtime.executor(),
                              [&]() -> asio::awaitable<std::optional<CommandOutcome>> {
                                  co_return co_await dispatcher.invoke(name, args);
                              },
                              asio::use_future)
            .get()
            .value();
    }
    // Declared first and so destroyed last: the dispatcher keeps a pointer to it, and the
    // runtime's threads may call into it.
    LabelKeepingShell shell;
    Runtime runtime;
    Dispatcher dispatcher;
};

}  // namespace

TEST_F(WindowCommands, OpenNewWindowBuildsTheWorkspaceWindow) {
    struct Case {
        std::string id, label, url;
    };
    // The label drops the dashes and keeps 26 of the 32 digits, so the first id loses its final
    // 174000, while the URL carries the id whole. An empty id is accepted and leaves the bare
    // prefix.
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", "quorl-123e4567e89b12d3a456426614",
         "index.html?workspace=123e4567-e89b-12d3-a456-426614174000"},
        {"abc", "quorl-abc", "index.html?workspace=abc"},
        {"", "quorl-", "index.html?workspace="},
    };
    for (const auto& c : cases) {
        auto r = call("open_new_window", {{"workspaceId", c.id}});
        ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().message();
        EXPECT_EQ(r.value(), json(nullptr));
        const auto& spec = shell.opened.back();
        EXPECT_EQ(spec.label, c.label);
        EXPECT_EQ(spec.url, c.url);
        EXPECT_EQ(spec.title, "Quorl");
        EXPECT_EQ(spec.width, 1200);
        EXPECT_EQ(spec.height, 800);
        EXPECT_EQ(spec.min_width, 600);
        EXPECT_EQ(spec.min_height, 400);
        EXPECT_FALSE(spec.x.has_value());
    }
}

TEST_F(WindowCommands, SameWorkspaceTwiceIsRefused) {
    ASSERT_TRUE(call("open_new_window", {{"workspaceId", "123e4567-e89b-12d3-a456-426614174000"}}).ok());
    // Another id agreeing in the first 26 digits takes the same label.
    for (auto id : {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614179999"}) {
        // The second id first differs at digit 29 (174000 against 179999), past the 26 that reach
        // the label.
        auto r = call("open_new_window", {{"workspaceId", id}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "Failed to create window: a window with the label `quorl-123e4567e89b12d3a456426614` already exists");
    }
    EXPECT_EQ(shell.opened.size(), 1u);
}

TEST_F(WindowCommands, OddIdsAreEncodedInTheUrlAndRefusedAsLabels) {
    auto r = call("open_new_window", {{"workspaceId", "a b&x=1#"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Failed to create window: window label `quorl-a b&x=1#` may only contain letters, digits, '-', '/', "
              "':' and '_'");
    // Called directly because the '?' would be refused in a label before a URL could be seen. '/'
    // and ':' are legal in labels but still escaped here; '_' is not.
    EXPECT_EQ(workspace_window_page("a/b:c_d?e"), "index.html?workspace=a%2Fb%3Ac_d%3Fe");
    EXPECT_FALSE(call("open_new_window", json::object()).ok()) << "workspaceId is required";
}

TEST_F(WindowCommands, ClipboardWrite) {
    auto r = call("clipboard_write", {{"text", "héllo\n"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), json(nullptr));
    EXPECT_EQ(shell.clipboard, "héllo\n");
    // Empty text is a valid value and replaces the earlier content; a number, below, is refused
    // and not converted to text.
    ASSERT_TRUE(call("clipboard_write", {{"text", ""}}).ok());
    EXPECT_EQ(shell.clipboard, "");
    EXPECT_FALSE(call("clipboard_write", {{"text", 5}}).ok());
}
