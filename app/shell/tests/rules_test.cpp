/*
 * Checks the rules that stand between the page and the native shell: which operations and links
 * are granted, how windows are named and placed, how calls are parsed and answered, which keys the
 * menu may take and which program arguments count. Most tests are tables of inputs and expected
 * results run through one function. The PageQueue tests instead drive a state machine: push adds
 * statements and says whether a drain must be scheduled, take hands out a batch, and finished ends
 * that drain and says whether another is due. Channel senders wait on the same queue for room, and
 * a new page, a close or a stall releases them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"
#include "arguments.hpp"
#include "bridge.hpp"
#include <quorl/base/text.hpp>
#include "menu.hpp"
#include "page_queue.hpp"
#include "ops/ops.hpp"
#include "permissions.hpp"
#include "core/window_rules.hpp"
#include "windows.hpp"

using namespace quorl::shell;
using quorl::app::workspace_window_label;

TEST(Permissions, AllowsAndRefusesTheGrantedOperations) {
    struct Case {
        const char* command;
        bool allowed;
    };
    // The refused rows show that the whole name must match: a trailing space, an empty operation,
    // an empty plugin name or a missing prefix is enough to fail. Window operations such as
    // minimize are refused although their plugin has granted ones, so a grant covers one operation
    // and not its plugin.
    const Case cases[] = {
        {"plugin:window|set_title", true},      {"plugin:window|set_theme", true},
        {"plugin:window|start_dragging", true}, {"plugin:window|outer_position", true},
        {"plugin:window|outer_size", true},     {"plugin:window|scale_factor", true},
        {"plugin:window|destroy", true},        {"plugin:window|close", true},
        {"plugin:opener|open_url", true},       {"plugin:opener|reveal_item_in_dir", true},
        {"plugin:process|restart", true},       {"plugin:updater|check", true},
        {"plugin:event|listen", true},          {"plugin:app|version", true},
        {"plugin:window|minimize", false},      {"plugin:window|maximize", false},
        {"plugin:window|set_size", false},      {"plugin:process|exit", false},
        {"plugin:window|set_fullscreen", false}, {"plugin:fs|read_file", false},
        {"plugin:window", false},               {"plugin:|set_title", false},
        {"window|set_title", false},            {"session_list", false},
        {"plugin:window|set_title ", false},    {"plugin:window|", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_command_allowed(c.command), c.allowed) << c.command;
}

// Ties the permission list to its two neighbours: names found in the page's sources must be
// granted, and granted names must have a handler. Adding a call to the page without granting it
// fails here.
TEST(Permissions, EveryNameThePageCallsIsAGrantedRow) {
    // The page's own sources name the shell operations it calls.
    const std::regex name(R"(plugin:[a-z_]+\|[a-z_]+)");
    std::set<std::string> used;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(QUORL_SOURCE_DIR "/ui/src")) {
        const auto path = entry.path().string();
        // Test sources are left out, so a name that appears only in them does not have to be
        // granted.
        if (!entry.is_regular_file() || path.find(".test.") != std::string::npos) continue;
        if (entry.path().extension() != ".ts" && entry.path().extension() != ".svelte") continue;
        std::ifstream in(entry.path());
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) used.insert(it->str());
    }
    // With no names found, the first loop would pass without checking anything, so the test
    // reports a skip instead.
    if (used.empty()) GTEST_SKIP() << "no front end in this tree";
    for (const auto& c : used) EXPECT_TRUE(shell_command_allowed(c)) << c;
    const auto& all = allowed_shell_commands();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    for (const auto& c : all) {
        // A granted name without a row or handler would pass the permission check and then have
        // nothing to run.
        const ShellOp* row = find_shell_op(c);
        ASSERT_NE(row, nullptr) << c;
        EXPECT_NE(row->handler, nullptr) << c;
    }
}

// Being a shell command and being allowed are separate questions: minimize is recognised as one,
// yet the table above refuses it, and that case has its own error text.
TEST(Permissions, ApplicationCommandsAreNotShellCommands) {
    EXPECT_FALSE(is_shell_command("session_list"));
    EXPECT_FALSE(is_shell_command("open_new_window"));
    EXPECT_TRUE(is_shell_command("plugin:window|minimize"));
    EXPECT_EQ(permission_denied_text("plugin:window|minimize"),
              "plugin:window|minimize not allowed by the application's permissions");
}

TEST(OpenerScope, OnlyWebMailAndPhoneLinks) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // The scheme is compared without regard to case, but the rest is strict: https needs both
    // slashes, and a leading space or an embedded newline refuses the link even when an allowed
    // scheme is present. The application's own quorl scheme is not one of the links that may be
    // opened outside.
    const Case cases[] = {
        {"https://example.com/a?b=c", true}, {"http://127.0.0.1:8080/", true},
        {"HTTPS://EXAMPLE.COM", true},       {"mailto:someone@example.com", true},
        {"tel:+441234", true},               {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},      {"ftp://example.com", false},
        {"quorl://localhost/index.html", false}, {"https:/example.com", false},
        {"", false},                         {"smb://server/share", false},
        {"https://example.com/\nfile:///", false}, {" https://example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_scope_allows(c.url), c.allowed) << c.url;
}

TEST(WorkspaceWindows, LabelAndUrl) {
    struct Case {
        std::string id, label, url_query;
    };
    // The label drops the dashes and keeps at most 26 characters of what is left, so a 32-digit id
    // loses its last six digits. The URL keeps the whole id, dashes included, and percent-encodes
    // it: the space, & and = in the last row would otherwise change how the query is read.
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", "quorl-123e4567e89b12d3a456426614",
         "workspace=123e4567-e89b-12d3-a456-426614174000"},
        {"abc", "quorl-abc", "workspace=abc"},
        {"", "quorl-", "workspace="},
        {"a-b-c", "quorl-abc", "workspace=a-b-c"},
        {"a b&c=d", "quorl-a b&c=d", "workspace=a%20b%26c%3Dd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workspace_window_label(c.id), c.label) << c.id;
        EXPECT_EQ(workspace_window_url(c.id), "quorl://localhost/index.html?" + c.url_query) << c.id;
    }
    // The cut counts characters, not bytes.
    std::string accented;
    // Thirty two-byte characters are cut to 26, giving 6 bytes of prefix and 52 of text. Cutting
    // at 26 bytes would leave only 13 characters, and an odd cut would split one.
    for (int i = 0; i < 30; ++i) accented += "\xC3\xA9";  // é
    auto label = workspace_window_label(accented);
    EXPECT_EQ(label.size(), 6u + 26u * 2u);
    // These ids differ only in their last three digits, which the cut removes, so a label alone
    // cannot tell two such workspaces apart.
    EXPECT_EQ(workspace_window_label("123e4567-e89b-12d3-a456-426614174000"),
              workspace_window_label("123e4567-e89b-12d3-a456-426614174999"))
        << "ids agreeing in the first 26 digits share a label";
}

// Building a label does not filter characters, so this check is separate: a space or an accented
// letter from an id survives into the label and makes it invalid. The bare prefix, which an empty
// id produces, is still valid.
TEST(WorkspaceWindows, LabelCharacters) {
    EXPECT_TRUE(window_label_valid("main"));
    EXPECT_TRUE(window_label_valid("quorl-"));
    EXPECT_TRUE(window_label_valid("quorl-ab/c:d_e"));
    EXPECT_FALSE(window_label_valid(""));
    EXPECT_FALSE(window_label_valid("quorl-a b"));
    EXPECT_FALSE(window_label_valid("quorl-\xC3\xA9"));
}

// The host has to match as a whole. A plain prefix comparison would accept a longer host that
// merely begins with localhost, and the scheme must match as well, since https with the same host
// is refused.
TEST(WorkspaceWindows, AppPagesOnly) {
    EXPECT_TRUE(is_app_page("quorl://localhost/index.html"));
    EXPECT_TRUE(is_app_page("quorl://localhost/index.html?workspace=x"));
    EXPECT_TRUE(is_app_page("quorl://localhost"));
    EXPECT_FALSE(is_app_page("quorl://localhost.evil.com/index.html"));
    EXPECT_FALSE(is_app_page("quorl://other/index.html"));
    EXPECT_FALSE(is_app_page("https://localhost/index.html"));
    EXPECT_FALSE(is_app_page("file:///index.html"));
}

TEST(WorkspaceWindows, RestoredGeometry) {
    // Saved in physical pixels by the page; GTK wants logical ones.
    auto g = restored_geometry({"w", 200, 100, 300, 200}, 1);
    // At scale 1 the position is unchanged, but the saved 300 by 200 is raised to the smallest
    // size, 600 by 400.
    EXPECT_EQ(g.x, 200);
    EXPECT_EQ(g.y, 100);
    EXPECT_EQ(g.width, 600);
    EXPECT_EQ(g.height, 400);
    // At scale 2 the values are halved: 400, 200, 2000 and 1600 become 200, 100, 1000 and 800.
    g = restored_geometry({"w", 400, 200, 2000, 1600}, 2);
    EXPECT_EQ(g.x, 200);
    EXPECT_EQ(g.y, 100);
    EXPECT_EQ(g.width, 1000);
    EXPECT_EQ(g.height, 800);
    // Saved values may be unusable: NaN becomes position 0, a negative width becomes the minimum,
    // and a huge height stops at 1000000. The zero scale must not turn the results into
    // infinities.
    g = restored_geometry({"w", std::nan(""), 1e300, -5, 1e9}, 0);
    EXPECT_EQ(g.x, 0);
    EXPECT_EQ(g.width, 600);
    EXPECT_EQ(g.height, 1000000);
}

// An id must be a whole number from 1 to 9007199254740991, the largest integer a JavaScript number
// holds without ambiguity; one more is refused. 7.0 is therefore fine while 1.5, 0, -1 and the
// string "1" are not. The command must be a non-empty string and args, when present, an object.
TEST(Bridge, ParsesCalls) {
    auto c = parse_call(R"({"id":7,"cmd":"session_list","args":{}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 7u);
    EXPECT_EQ(c->cmd, "session_list");
    EXPECT_TRUE(c->args.is_object());
    c = parse_call(R"({"id":7.0,"cmd":"x"})");
    ASSERT_TRUE(c) << "args may be absent; ids may arrive as doubles";
    EXPECT_TRUE(c->args.empty());

    const char* bad[] = {
        R"({"id":0,"cmd":"x","args":{}})",        R"({"id":-1,"cmd":"x","args":{}})",
        R"({"id":1.5,"cmd":"x","args":{}})",      R"({"id":9007199254740992,"cmd":"x"})",
        R"({"id":"1","cmd":"x","args":{}})",      R"({"id":1,"cmd":"","args":{}})",
        R"({"id":1,"cmd":3,"args":{}})",          R"({"id":1,"cmd":"x","args":[1]})",
        R"([1,"x",{}])",                           "not json",
        R"({"cmd":"x","args":{}})",
    };
    for (auto b : bad) EXPECT_FALSE(parse_call(b)) << b;
    // The id can be read even from a call that parse_call refuses, here because cmd is a number,
    // so the failure can still be tied to the page's call. A string id gives nothing.
    EXPECT_EQ(call_id_of(R"({"id":4,"cmd":3})"), 4u);
    EXPECT_FALSE(call_id_of(R"({"id":"4"})"));
}

// The prefix is case-sensitive and only digits may follow it, with no space, sign or trailing
// letter. The range is the same as for call ids, from 1 up to 9007199254740991.
TEST(Bridge, ChannelIds) {
    EXPECT_EQ(parse_channel_id("__CHANNEL__:1"), 1u);
    EXPECT_EQ(parse_channel_id("__CHANNEL__:9007199254740991"), 9007199254740991u);
    const char* bad[] = {"__CHANNEL__:", "__CHANNEL__:0", "__CHANNEL__:-1", "__CHANNEL__:1x",
                         "__CHANNEL__: 1", "__channel__:1", "__CHANNEL__:9007199254740992", "3"};
    for (auto b : bad) EXPECT_FALSE(parse_channel_id(b)) << b;
    EXPECT_EQ(invalid_channel_text("x"), "invalid channel id: x");
}

TEST(Bridge, BytesAndOrderedResults) {
    // Bytes reach the page as a Uint8Array, decoded from base64 by the drain script.
    EXPECT_EQ(resolve_statement(7, quorl::app::bytes_result(std::string("\0\x01\xff", 3))),
              R"(window.__quorlBridge.resolve(7,__quorlBytes("AAH/")))");
    EXPECT_EQ(resolve_statement(8, quorl::app::bytes_result(std::string())), R"(window.__quorlBridge.resolve(8,__quorlBytes("")))");
    // A record keeps the order its keys were written in, and stays script-safe.
    nlohmann::ordered_json rec;
    rec["name"] = "a\xE2\x80\xA8";
    rec["isDir"] = false;
    rec["modified"] = nullptr;
    EXPECT_EQ(resolve_statement(9, quorl::app::ordered_result(rec)),
              R"(window.__quorlBridge.resolve(9,{"name":"a\u2028","isDir":false,"modified":null}))");
    EXPECT_EQ(quorl::app::result_value(quorl::app::ordered_result(rec)).dump(), rec.dump());
}

TEST(Bridge, StatementsAreScriptSafe) {
    EXPECT_EQ(resolve_statement(3, nullptr), "window.__quorlBridge.resolve(3,null)");
    EXPECT_EQ(reject_statement(4, "Command x not found"),
              R"(window.__quorlBridge.reject(4,"Command x not found"))");
    // A quote, a script end tag and a line separator cannot break out.
    EXPECT_EQ(reject_statement(5, "a\"</script>\xE2\x80\xA8"),
              R"(window.__quorlBridge.reject(5,"a\"</script>\u2028"))");
    // Invalid UTF-8 in a text is replaced, not thrown on.
    EXPECT_NO_THROW(event_statement("quorl://state-changed", std::string("\xff\xfe")));
    // The guard makes a drain do nothing on a page where the bridge does not exist. Only the start
    // and end are fixed here, leaving room for the setup that precedes the statements.
    EXPECT_TRUE(drain_script("a();b()").starts_with("if(window.__quorlBridge){"));
    EXPECT_TRUE(drain_script("a();b()").ends_with(";a();b()}"));
}

TEST(Bridge, OutputGoesAsTextWhereItIsUtf8ElseAsBytes) {
    struct Case {
        std::string bytes;
        const char* statement;
    };
    // Valid UTF-8 is not quite enough to go as text: a NUL sends the piece as bytes, so "a"
    // followed by NUL becomes YQA=. Empty output counts as text.
    const Case cases[] = {
        {"hi", R"(window.__quorlBridge.channel(2,{"type":"Data","data":"hi"}))"},
        {"a\"\xE2\x80\xA8", R"(window.__quorlBridge.channel(2,{"type":"Data","data":"a\"\u2028"}))"},
        {std::string("\0\xff\x07", 3), R"(window.__quorlBridge.channel(2,{"type":"Data","data":__quorlBytes("AP8H")}))"},
        {std::string("a\0", 2), R"(window.__quorlBridge.channel(2,{"type":"Data","data":__quorlBytes("YQA=")}))"},
        {"", R"(window.__quorlBridge.channel(2,{"type":"Data","data":""}))"},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_data_statement(2, c.bytes), c.statement);
    // A JSON message passes through unchanged, even one that looks like bytes.
    for (const char* m : {R"({"type":"Data","data":[104,105]})", R"({"type":"Exited","exit_code":0})",
                          R"({"bytesTransferred":1})"})
        EXPECT_EQ(channel_statement(2, m), std::string("window.__quorlBridge.channel(2,") + m + ")");
}

// What the page gets from a run of reads: each piece as text or as bytes, in
// order; put back together they are the reads, byte for byte.
TEST(Bridge, OutputPiecesKeepEveryByteAndCutOnlyBetweenCharacters) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> pieces;  // "t:" text, "b:" bytes, then the content
    };
    const std::string euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    // In the second row the first read gives "x" and holds back E2 82; the next read supplies AC,
    // and the euro sign leaves together with "y". Held bytes that turn out not to begin a
    // character go out as bytes along with the read that showed it. Some literals are written in
    // two parts because a hex escape would otherwise swallow a following letter such as b.
    const Case cases[] = {
        {"plain text", {"ab", "cd"}, {"t:ab", "t:cd"}},
        {"a character split in two", {"x\xE2\x82", "\xAC" "y"}, {"t:x", "t:" + euro + "y"}},
        {"split in three, one read only its middle", {"\xF0", "\x9F\x98", "\x80!"}, {"t:" + smile + "!"}},
        {"a cut character at the end goes as bytes", {"ok\xE2\x82"}, {"t:ok", "b:\xE2\x82"}},
        {"invalid bytes go whole, as bytes", {"a\xFF" "b", "c"}, {"b:a\xFF" "b", "t:c"}},
        {"a held start that is not continued", {"a\xE2", "b"}, {"t:a", "b:\xE2" "b"}},
        {"a cut character after invalid bytes stays with them", {"\xFF\xE2\x82", "\xAC"}, {"b:\xFF\xE2\x82", "b:\xAC"}},
        {"NUL goes as bytes", {std::string("a\0b", 3)}, {"b:" + std::string("a\0b", 3)}},
        {"a surrogate is not text", {"\xED\xA0\x80"}, {"b:\xED\xA0\x80"}},
        {"empty reads send nothing", {"", "z", ""}, {"t:z"}},
    };
    for (const auto& c : cases) {
        OutputPieces pieces(7);
        std::vector<std::string> got;
        std::string joined, sent;
        // Sends one piece through a queue of its own, so its argument is always d0, and records
        // whether the script wraps that argument as bytes or uses it as text. No statement means
        // the read was held back or empty. A failed ASSERT leaves only this lambda, not the test.
        auto take = [&](std::optional<DataStatement> s) {
            if (!s) return;
            std::vector<std::string> args;
            PageQueue q;
            q.push(std::move(*s), 7);
            const std::string script = q.take(1 << 20, &args);
            ASSERT_EQ(args.size(), 1U) << c.what;
            if (script.find("__quorlBytes(d0)") != std::string::npos) {
                auto bytes = quorl::base64_decode(args[0]);
                ASSERT_TRUE(bytes) << c.what;
                got.push_back("b:" + *bytes);
            } else {
                EXPECT_EQ(script, R"(window.__quorlBridge.channel(7,{"type":"Data","data":d0}))") << c.what;
                got.push_back("t:" + args[0]);
            }
            // Drops the two-character tag, so the pieces can be compared with the raw reads.
            sent += got.back().substr(2);
        };
        for (const auto& r : c.reads) {
            joined += r;
            take(pieces.next(r));
        }
        // Flushes what is still held once the reads end. Without it the row ending in E2 82 would
        // lose those two bytes.
        take(pieces.rest());
        EXPECT_EQ(got, c.pieces) << c.what;
        EXPECT_EQ(sent, joined) << c.what;
    }
}

// A true result from push obliges the caller to schedule a drain, and later pushes return false
// until the queue goes idle. A true result from finished means the drain must go on, so no push
// needs to start another; after a false one the next push schedules again.
TEST(PageQueue, DrainsInOrderInBatches) {
    PageQueue q;
    EXPECT_TRUE(q.push("a")) << "first push schedules a drain";
    EXPECT_FALSE(q.push("bb")) << "a drain is already scheduled";
    EXPECT_FALSE(q.push("ccc"));
    // "a" and "bb" fit into a batch of 4, while "ccc" would exceed it and waits. Statements are
    // not split, which is why take(1) below still returns all of "ccc".
    EXPECT_EQ(q.take(4), "a;bb");
    EXPECT_FALSE(q.push("d")) << "still draining";
    EXPECT_TRUE(q.finished()) << "more is queued";
    EXPECT_EQ(q.take(1), "ccc") << "one statement even when it exceeds the batch size";
    EXPECT_TRUE(q.finished());
    EXPECT_EQ(q.take(100), "d");
    EXPECT_FALSE(q.finished()) << "idle";
    EXPECT_TRUE(q.push("e")) << "idle queue schedules again";
}

TEST(PageQueue, BytesArgumentsTravelBesideTheScript) {
    PageQueue q;
    q.push("a");
    q.push(channel_data(2, "hi"), 2);
    q.push(channel_data(3, std::string("\0\xff\x07", 3)), 3);
    std::vector<std::string> args;
    // Scripts name their arguments d0, d1 and so on, by position in the list. Text travels as it
    // is, while bytes travel as base64 and are decoded by the script.
    EXPECT_EQ(q.take(1000, &args), R"(a;window.__quorlBridge.channel(2,{"type":"Data","data":d0});)"
                                  R"(window.__quorlBridge.channel(3,{"type":"Data","data":__quorlBytes(d1)}))");
    EXPECT_EQ(args, (std::vector<std::string>{"hi", "AP8H"}));
    EXPECT_GT(q.queued_bytes(), 8U) << "in flight until the page ran it";
    q.finished();
    EXPECT_EQ(q.queued_bytes(), 0U);
    // The argument counts towards the batch size and the room of senders.
    PageQueue small({.max_bytes = 64});
    // The 60-character argument and its statement together exceed 64 bytes, so the room is gone.
    // The next push is still accepted: having no room is a signal to senders, not a refusal.
    small.push(channel_data(2, std::string(60, 'x')), 2);
    EXPECT_FALSE(small.has_room());
    small.push(channel_data(2, "y"), 2);
    args.clear();
    EXPECT_EQ(small.take(100, &args), R"(window.__quorlBridge.channel(2,{"type":"Data","data":d0}))")
        << "the second would pass the batch size with its argument";
    // Without a list the argument is written in as a literal.
    EXPECT_EQ(small.take(100), channel_data_statement(2, "y"));
}

// A caller takes the generation when its work starts and compares it later, so output meant for a
// replaced page can be recognised. After new_page the queue accepts statements again, and the
// first push asks for a new drain; after close it stays empty for good.
TEST(PageQueue, NewPageAndCloseStopOldChannels) {
    PageQueue q;
    auto gen = q.generation();
    q.push("old");
    EXPECT_TRUE(q.page_current(gen));
    q.new_page();
    EXPECT_FALSE(q.page_current(gen));
    EXPECT_EQ(q.take(100), "") << "statements for the old page are dropped";
    auto gen2 = q.generation();
    EXPECT_TRUE(q.push("new"));
    q.close();
    EXPECT_FALSE(q.page_current(gen2));
    EXPECT_FALSE(q.push("after close"));
    EXPECT_EQ(q.take(100), "");
}

TEST(PageQueue, DrainsResumeAfterANewPageOrALateWindow) {
    PageQueue q;
    EXPECT_TRUE(q.push("early"));  // scheduled, but no window drained it
    // The first push has already claimed the drain, so later pushes would not ask for one. restart
    // lets a window that appears late pick up the waiting statements.
    EXPECT_TRUE(q.restart()) << "the window now exists and statements wait";
    EXPECT_EQ(q.take(100), "early");
    EXPECT_FALSE(q.finished());

    EXPECT_TRUE(q.push("in flight"));
    EXPECT_EQ(q.take(100), "in flight");  // evaluation pending when the page reloads
    // finished is deliberately not called for the old batch: new_page has to clear the drain in
    // flight, or the next push would return false and the new page would wait for a drain that
    // never ends.
    q.new_page();
    EXPECT_TRUE(q.push("for the new page")) << "a drain of the old page must not hold up the new one";
}

// Pushes from four threads may interleave freely; what must hold is that the numbers from one
// thread stay in rising order and that none is lost or repeated.
TEST(PageQueue, ManyProducersKeepEachProducersOrder) {
    PageQueue q;
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) q.push(std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    std::string all;
    // Batches carry no trailing separator, so one is added between them before the text is split
    // again. finished is called after each batch because taken bytes stay in the count until then,
    // and the total must end at 0.
    for (std::string part; !(part = q.take(1000)).empty();) {
        if (!all.empty()) all += ';';
        all += part;
        q.finished();
    }
    std::vector<int> next(kThreads, 0);
    size_t pos = 0, count = 0;
    while (pos < all.size()) {
        auto end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        auto item = all.substr(pos, end - pos);
        int t = std::stoi(item.substr(0, item.find(':')));
        int i = std::stoi(item.substr(item.find(':') + 1));
        // Expects the next number for this thread and moves on, so a gap, a repeat or a swap
        // fails.
        EXPECT_EQ(i, next[t]++);
        ++count;
        pos = end + 1;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(PageQueue, ChannelSendersWaitUntilThePageHasRunADrain) {
    // The limit is 10 bytes, so the ten-character push below uses it up exactly, and a queue at
    // its limit has no room.
    PageQueue q({.max_bytes = 10, .stall = std::chrono::seconds(30)});
    auto epoch = q.open_channel(q.generation(), 3);
    ASSERT_TRUE(epoch);
    int woken = 0;
    EXPECT_FALSE(q.wait_for_room(*epoch, [&] { ++woken; })) << "room now";
    q.push("0123456789", 3);
    // A true result means the callback is kept and the sender must wait; a false one means it need
    // not wait, because there is room or because the channel is gone. The two need different
    // handling, which is what channel_current tells apart.
    EXPECT_TRUE(q.wait_for_room(*epoch, [&] { ++woken; }));
    q.push("reply");  // replies and events are never refused
    EXPECT_EQ(q.take(100), "0123456789;reply");
    EXPECT_EQ(woken, 0) << "taken is not yet run: the drain in flight still counts";
    EXPECT_FALSE(q.finished());
    // Finishing the drain frees the room and runs the waiting callback once; finished itself
    // returns false because nothing is left to send.
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(q.queued_bytes(), 0u);
    // A waiter also wakes when its page goes.
    q.push("0123456789", 3);
    EXPECT_TRUE(q.wait_for_room(*epoch, [&] { ++woken; }));
    q.new_page();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(q.channel_current(*epoch));
    EXPECT_FALSE(q.wait_for_room(*epoch, [&] { ++woken; })) << "a gone channel never waits";
    EXPECT_FALSE(q.open_channel(q.generation() - 1, 4)) << "a call of the old page gets a dead channel";
}

TEST(PageQueue, APageThatTakesNothingHasItsChannelsClosed) {
    using namespace std::chrono_literals;
    PageQueue q({.max_bytes = 10, .stall = 30s});
    // Times are passed in, so a 30-second stall is tested without sleeping. The pushes come
    // slightly after t0, and checking at 29 and 31 seconds leaves a second of margin on either
    // side.
    const auto t0 = PageQueue::Clock::now();
    auto e3 = q.open_channel(q.generation(), 3), e5 = q.open_channel(q.generation(), 5);
    EXPECT_TRUE(q.close_stalled_channels(t0 + 1h).empty()) << "nothing waits: an idle page is not stalled";
    q.push("out3", 3);
    q.push("reply");
    q.push("out5", 5);
    EXPECT_EQ(q.take(4), "out3");  // in flight, never finished
    bool woken = false;
    EXPECT_TRUE(q.wait_for_room(*e5, [&] { woken = true; }));
    EXPECT_TRUE(q.close_stalled_channels(t0 + 29s).empty());
    // Both channels close, although only the output of 3 was in flight: the page as a whole has
    // stopped taking statements.
    EXPECT_EQ(q.close_stalled_channels(t0 + 31s), (std::vector<std::uint64_t>{3, 5}));
    EXPECT_FALSE(q.channel_current(*e3));
    EXPECT_FALSE(q.channel_current(*e5));
    EXPECT_TRUE(woken) << "the sender waiting for room is released";
    EXPECT_TRUE(q.close_stalled_channels(t0 + 2h).empty()) << "closed once";
    // Their queued output is dropped; the reply stays for the page.
    EXPECT_TRUE(q.finished()) << "the reply waits";
    EXPECT_EQ(q.take(100), "reply");
    // A channel made afterwards (the view attaching again) works.
    auto again = q.open_channel(q.generation(), 6);
    ASSERT_TRUE(again);
    EXPECT_TRUE(q.channel_current(*again));
}

TEST(Policy, OwnScriptsInlineStylesLocalMedia) {
    auto csp = content_security_policy();
    // The semicolon directly after 'self' is part of the check: it shows that the directive lists
    // no further script source.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(csp.find("media-src 'self' blob: http://127.0.0.1:*"), std::string::npos);
}

TEST(Menu, NoAcceleratorTakesAKeyATerminalNeeds) {
    struct Case {
        const char* keys;
        bool takes;
    };
    // Control with a letter, digit, bracket or space counts as a terminal key, as Control-C
    // interrupts and Control-[ is Escape. Adding Shift or Alt takes a combination out of that set,
    // and so does a key such as the comma.
    const Case cases[] = {
        {"<Primary>c", true},          {"<Control>w", true},          {"<Primary>z", true},
        {"<Primary>1", true},          {"<Primary>bracketleft", true}, {"<Primary>space", true},
        {"<Primary><Shift>c", false},  {"<Primary>comma", false},     {"<Alt>x", false},
        {"<Primary><Alt>x", false},    {"F11", false},
    };
    for (const auto& c : cases) EXPECT_EQ(takes_terminal_key(c.keys), c.takes) << c.keys;
    for (const auto& a : menu_accelerators()) EXPECT_FALSE(takes_terminal_key(a.keys)) << a.action << " " << a.keys;
}

// GTK runs a registered accelerator before the page sees the key: none may be
// one of the page's own keys (new tab, close tab, palette, Settings ...).
TEST(Menu, TheMenuRegistersNoKeyThePageHandles) {
    const std::string_view page_keys[] = {
        "<Primary><Shift>t", "<Primary><Shift>w", "<Primary><Shift>b", "<Primary><Shift>e", "<Primary><Shift>p",
        "<Primary><Shift>f", "<Primary>comma",    "<Primary>Page_Down", "<Primary>Page_Up",  "<Primary>equal",
        "<Primary>minus",    "<Primary>0",        "<Alt>1",             "<Alt>9",
    };
    for (const auto& a : menu_accelerators()) {
        // Accelerators owned by the page are only listed for display. Settings uses the comma,
        // which is among the page's keys, so without this skip the test would fail on it.
        if (a.owner != AcceleratorOwner::menu) continue;
        for (auto k : page_keys) EXPECT_NE(a.keys, k) << a.action;
    }
    // Settings shows its key in the menu; the page toggles the dialog with it.
    const auto* settings = menu_accelerator("app.settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->keys, "<Primary>comma");
    EXPECT_EQ(settings->owner, AcceleratorOwner::page);
    EXPECT_EQ(menu_accelerator("app.close"), nullptr);
}

TEST(AppArguments, LauncherArgumentsAreIgnoredAndUnknownOptionsRefused) {
    struct Case {
        std::vector<std::string> args;
        bool automation_allowed;
        bool automation;
        std::vector<std::string> warnings;
        std::string error;
    };
    // Plain names only produce warnings, while an unknown option produces an error and nothing
    // else: after --bogus, the "x" adds no warning. When automation is not allowed, --automation
    // gets the same text as an option that does not exist.
    const Case cases[] = {
        {{}, true, false, {}, ""},
        {{"--automation"}, true, true, {}, ""},
        {{"--automation"}, false, false, {}, "unknown option --automation"},
        // A desktop launcher's %U / %F, and a plain file.
        {{"file:///home/u/notes.txt", "/tmp/a b.txt"},
         false,
         false,
         {"ignoring argument file:///home/u/notes.txt", "ignoring argument /tmp/a b.txt"},
         ""},
        {{"notes.txt", "--automation"}, true, true, {"ignoring argument notes.txt"}, ""},
        {{"--bogus", "x"}, true, false, {}, "unknown option --bogus"},
        {{"-v"}, true, false, {}, "unknown option -v"},
        // A lone dash is a name (standard input), and after "--" everything is.
        {{"-"}, true, false, {"ignoring argument -"}, ""},
        {{"--", "--automation", "-x"}, true, false, {"ignoring argument --automation", "ignoring argument -x"}, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_app_arguments(c.args, c.automation_allowed);
        // Names the failing row by its first argument; the empty row needs its own text because
        // front() must not be called on an empty vector.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        EXPECT_EQ(got.automation, c.automation);
        EXPECT_EQ(got.warnings, c.warnings);
        EXPECT_EQ(got.error, c.error);
    }
}
