// The agent set-up files and the API's commands, on real files in a
// temporary directory and through the dispatcher.
#include "api/commands/api.hpp"
#include "core/dispatcher.hpp"
#include "registry/orchestrator.hpp"
#include "api/setup_files.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorl::app;
using namespace quorl::app::api;
using namespace quorl::app::testing;
namespace fs = std::filesystem;

namespace {


// A std::string copy, so that the tests can append it to literals with +. Copying during static
// initialisation works because kClaudeSection is constant-initialised from a literal and is ready
// before any dynamic initialiser runs.
const std::string kSection(kClaudeSection);

}  // namespace

// Compares the text byte for byte: two-space indent, "args" before "command", and no newline at
// the end. The strings are named after the number of arguments they hold.
TEST(ApiSetupFiles, McpJsonGoldens) {
    const std::string three =
        "{\n  \"mcpServers\": {\n    \"quorl\": {\n      \"args\": [\n        \"/opt/q/index.js\",\n"
        "        \"--port-file\",\n        \"/h/.quorl/orchestrator.port\"\n      ],\n"
        "      \"command\": \"node\"\n    }\n  }\n}";
    EXPECT_EQ(plan_mcp_json(std::nullopt, bridge_args("/opt/q/index.js", "/h/.quorl/orchestrator.port", {}, {})).text,
              three);
    // The workspace here is given but empty, so its pair must still appear, with "" as the value.
    const std::string five =
        "{\n  \"mcpServers\": {\n    \"quorl\": {\n      \"args\": [\n        \"/b\",\n        \"--port-file\",\n"
        "        \"/p\",\n        \"--workspace\",\n        \"\"\n      ],\n      \"command\": \"node\"\n    }\n  }\n}";
    EXPECT_EQ(plan_mcp_json(std::nullopt, bridge_args("/b", "/p", std::string(), {})).text, five);
    // The quotes in the bridge path must come out escaped in the JSON.
    const std::string seven =
        "{\n  \"mcpServers\": {\n    \"quorl\": {\n      \"args\": [\n        \"/b \\\"x\\\"\",\n"
        "        \"--port-file\",\n        \"/p\",\n        \"--workspace\",\n        \"w1\",\n"
        "        \"--self-session\",\n        \"s1\"\n      ],\n      \"command\": \"node\"\n    }\n  }\n}";
    EXPECT_EQ(plan_mcp_json(std::nullopt, bridge_args("/b \"x\"", "/p", std::string("w1"), std::string("s1"))).text,
              seven);
}

// Merging replaces the old quorl entry whole and keeps "other" and "z". Keys come out sorted,
// which is why "z" moves behind mcpServers and "args" ahead of "command" inside "other".
TEST(ApiSetupFiles, McpJsonMergeAndBackup) {
    const auto args = bridge_args("/b", "/p", {}, {});
    auto merged = plan_mcp_json(
        std::string(R"({"z": 1, "mcpServers": {"quorl": {"command": "old"}, "other": {"command": "x", "args": []}}})"),
        args);
    EXPECT_FALSE(merged.backup);
    EXPECT_EQ(merged.text,
              "{\n  \"mcpServers\": {\n    \"other\": {\n      \"args\": [],\n      \"command\": \"x\"\n    },\n"
              "    \"quorl\": {\n      \"args\": [\n        \"/b\",\n        \"--port-file\",\n        \"/p\"\n"
              "      ],\n      \"command\": \"node\"\n    }\n  },\n  \"z\": 1\n}");
    // One input for each way to be unusable: broken syntax, a root that is not an object, an
    // mcpServers of the wrong type, a repeated key, and empty text.
    for (std::string bad : {"{oops", "[1,2]", R"({"mcpServers": 3})", R"({"a": 1, "a": 2})", ""}) {
        auto plan = plan_mcp_json(bad, args);
        EXPECT_TRUE(plan.backup) << bad;
        // The result equals that of a first set-up, so nothing from the unusable text leaks into
        // the new file.
        EXPECT_EQ(plan.text, plan_mcp_json(std::nullopt, args).text) << bad;
    }
}

TEST(ApiSetupFiles, ClaudeMdCases) {
    EXPECT_EQ(plan_claude_md(""), kSection);
    EXPECT_EQ(plan_claude_md(" \n\t\n"), kSection);
    // Blank lines and indentation before the first word go too, not just the trailing ones.
    // Exactly one blank line then separates the old text from the section.
    EXPECT_EQ(plan_claude_md("\n\n  # Notes\nkeep me\n\n\n"), "# Notes\nkeep me\n\n" + kSection);
    // Unicode white space (no-break space, ideographic space) is trimmed too.
    EXPECT_EQ(plan_claude_md("\xC2\xA0x\xE3\x80\x80"), "x\n\n" + kSection);
    // Bytes that are not UTF-8 are kept as they are.
    EXPECT_EQ(plan_claude_md("\xFF\xFE mine \xC3\n"), "\xFF\xFE mine \xC3\n\n" + kSection);
    // The marker counts anywhere in the text, even in the middle of an ordinary sentence.
    EXPECT_EQ(plan_claude_md("text\nsee Quorl Orchestrator here"), std::nullopt);
    EXPECT_EQ(plan_claude_md("\xFF Quorl Orchestrator"), std::nullopt);
}

TEST(ApiSetupFiles, WritesBothFilesAndKeepsWhatItReplaces) {
    TempDir dir;
    const auto args = bridge_args("/b", "/p", std::string("w"), std::string("s"));
    // This is not JSON, so it must end up in the .bak file instead of being merged.
    spit(dir.path() / ".mcp.json", "{broken");
    spit(dir.path() / "CLAUDE.md", "\n# Mine\n\n");
    ASSERT_TRUE(write_setup_files(dir.path(), args).ok());
    EXPECT_EQ(slurp(dir.path() / ".mcp.json.bak"), "{broken");
    EXPECT_EQ(slurp(dir.path() / ".mcp.json"), plan_mcp_json(std::nullopt, args).text);
    const std::string claude = slurp(dir.path() / "CLAUDE.md");
    // The old text loses its outer newlines, and the section follows after one blank line.
    EXPECT_EQ(claude, "# Mine\n\n" + kSection);

    // A second set-up rewrites .mcp.json and leaves CLAUDE.md byte for byte.
    const auto args2 = bridge_args("/b2", "/p", {}, {});
    // By now .mcp.json is valid, so this run takes the merge path and swaps in the new args.
    // CLAUDE.md already holds the marker and is not written.
    ASSERT_TRUE(write_setup_files(dir.path(), args2).ok());
    EXPECT_EQ(slurp(dir.path() / ".mcp.json"), plan_mcp_json(std::nullopt, args2).text);
    EXPECT_EQ(slurp(dir.path() / "CLAUDE.md"), claude);
}

TEST(ApiSetupFiles, UnreadableClaudeMdWritesNothing) {
    TempDir dir;
    // A directory can be opened for reading, but reading it fails with EISDIR whoever the user is.
    // Permission bits would not stop root.
    fs::create_directory(dir.path() / "CLAUDE.md");  // unreadable even for root
    auto r = write_setup_files(dir.path(), bridge_args("/b", "/p", {}, {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to write CLAUDE.md: Is a directory (os error 21)");
    // CLAUDE.md is read before anything is written, so its failure leaves no .mcp.json behind.
    EXPECT_FALSE(fs::exists(dir.path() / ".mcp.json"));

    // In a directory that does not exist both reads give ENOENT, which counts as "no file yet".
    // The first real failure is therefore the write of .mcp.json.
    auto missing = write_setup_files(dir.path() / "nope", bridge_args("/b", "/p", {}, {}));
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 tests for a prefix, so the message may continue after the expected
    // text.
    EXPECT_EQ(missing.error().message().rfind("Failed to write .mcp.json: No such file or directory (os error 2)", 0),
              0u)
        << missing.error().message();
}

TEST(ApiSetupFiles, BridgeLookup) {
    TempDir dir;
    EXPECT_EQ(find_bridge(dir.path() / "bin"), std::nullopt);
    fs::create_directories(dir.path() / "share/quorl/mcp-bridge");
    // An empty file is enough, since the lookup checks that the path exists and does not read it.
    spit(dir.path() / "share/quorl/mcp-bridge/index.js", "");
    // bin was not created: the ".." is resolved in the path's text, so the lookup does not need
    // the directory to be there.
    EXPECT_EQ(find_bridge(dir.path() / "bin"), dir.path() / "share/quorl/mcp-bridge/index.js");
    EXPECT_EQ(find_bridge(fs::path()), std::nullopt);
}

// Runs the API commands through a real dispatcher, with new services and temporary directories for
// each test. server_port is left at its default, which the commands take as a server that is not
// running; a test sets it to bring the server "up".
class ApiCommandsTest : public ::testing::Test {
protected:
    ApiCommandsTest() : commands(2), dispatcher(commands.executor()) {
        register_api_commands(dispatcher, api_slot, orchestrator_slot);
        api->data_dir = home.path() / ".quorl";
        api_slot->set(api);
        orchestrator_slot->set(orchestrator);
    }
    // Reduces a command's result to one string: the JSON text of its value, or "rejected: " and
    // the message. A returned string therefore appears with its quotes, and an empty result as
    // null.
    std::string outcome(std::string_view name, nlohmann::json args) {
        auto r = run(commands.executor(), dispatcher.invoke(name, std::move(args)));
        return r.ok() ? result_value(r.value()).dump() : "rejected: " + r.error().message();
    }

    TempDir home, cwd;
    // commands must be declared before dispatcher. Members are initialised in this order and the
    // dispatcher is built from the runtime's executor; destruction runs the other way round.
    Runtime commands;
    Dispatcher dispatcher;
    std::shared_ptr<ApiServices> api = std::make_shared<ApiServices>();
    std::shared_ptr<OrchestratorState> orchestrator = std::make_shared<OrchestratorState>();
    ServiceSlotRef<ApiServices> api_slot = make_slot<ApiServices>();
    ServiceSlotRef<OrchestratorState> orchestrator_slot = make_slot<OrchestratorState>();
};

TEST_F(ApiCommandsTest, ServerDownRejectsAndWritesNothing) {
    EXPECT_EQ(outcome("orchestrator_setup", {{"cwd", cwd.path().string()}}),
              "rejected: Orchestrator server not running");
    EXPECT_EQ(outcome("orchestrator_info", nlohmann::json::object()), "rejected: Orchestrator server not running");
    EXPECT_EQ(outcome("media_proxy_url", {{"path", "/a.mp4"}}), "rejected: Media proxy not running");
    // The set-up must be rejected before it touches cwd, not after writing part of the files.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST_F(ApiCommandsTest, SetupInfoAndUrls) {
    // The fixture already put api into its slot; the commands see this change because they share
    // the same object.
    api->server_port = 4242;
    EXPECT_EQ(outcome("media_proxy_url", {{"hostId", ""}, {"path", "/a/b.mp4"}}),
              "\"http://127.0.0.1:4242/stream/a/b.mp4?host_id=\"");
    EXPECT_EQ(outcome("media_proxy_url", {{"hostId", "h1"}, {"path", "/m/a b#c.mp3"}}),
              "\"http://127.0.0.1:4242/stream/m/a%20b%23c.mp3?host_id=h1\"");

    // The lookup starts from the test executable, so the outcome depends on whether the build
    // produced the bridge. Without it, the rejection is checked and the remaining steps are
    // skipped.
    auto bridge = find_bridge();
    if (!bridge) {
        EXPECT_EQ(outcome("orchestrator_info", nlohmann::json::object()), "rejected: MCP bridge not found in app bundle");
        GTEST_SKIP() << "the bridge is not built (no npm)";
    }
    EXPECT_EQ(outcome("orchestrator_info", nlohmann::json::object()),
              nlohmann::ordered_json({{"port", 4242}, {"bridge_path", bridge->string()}}).dump());
    const std::string dir = cwd.path().string();
    EXPECT_EQ(outcome("orchestrator_setup", {{"cwd", dir}, {"workspaceId", "w"}, {"sessionId", "s"}}),
              nlohmann::json("Orchestrator configured in " + dir).dump());
    auto mcp = nlohmann::json::parse(slurp(cwd.path() / ".mcp.json"));
    EXPECT_EQ(mcp["mcpServers"]["quorl"]["args"],
              nlohmann::json({bridge->string(), "--port-file", (api->data_dir / "orchestrator.port").string(),
                              "--workspace", "w", "--self-session", "s"}));
    EXPECT_EQ(slurp(cwd.path() / "CLAUDE.md"), kSection);
}

TEST_F(ApiCommandsTest, UpdateStatus) {
    auto bad = outcome("orchestrator_update_status", {{"sessionId", "abc"}, {"status", "busy"}});
    EXPECT_EQ(bad.rfind("rejected: Invalid session ID: ", 0), 0u) << bad;
    const auto id = quorl::protocol::Uuid::random_v4();
    EXPECT_EQ(outcome("orchestrator_update_status", {{"sessionId", id.to_string()}, {"status", "busy"}}), "null");
    EXPECT_EQ(orchestrator->size(), 0u);
    orchestrator->register_session(id, "n", "", "w");
    std::string upper = id.to_string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(outcome("orchestrator_update_status", {{"sessionId", "{" + upper + "}"}, {"status", "waiting"}}), "null");
    EXPECT_EQ(orchestrator->get(id)->status, "waiting");
    EXPECT_EQ(outcome("orchestrator_update_status", {{"sessionId", id.to_string()}, {"status", ""}}), "null");
    EXPECT_EQ(orchestrator->get(id)->status, "");
}
