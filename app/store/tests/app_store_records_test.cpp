/*
 * Checks the conversions between JSON and the store's records in both directions. Reading starts
 * either from file text, which also catches syntax errors, repeated keys and deep nesting, or from
 * a JSON value that is already parsed, as commands receive it. Writing has two forms: the file
 * form leaves passwords out, while the front-end form includes them. Faults are compared by their
 * exact message, so a change of wording or of the order of checks makes a test fail.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "store/app_store.hpp"

using namespace quorl::app;
using nlohmann::json;

namespace {

// Finds the data next to this source file, so the source tree must be present at its compiled path
// when the test runs. Binary mode keeps line ends as they are for the byte comparison. A file that
// cannot be opened gives an empty string, not an error.
std::string read_data(const char* name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "data" / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Turns success into "<ok>", so that accepted and refused inputs can be compared in the same way.
std::string error_of(std::string_view text) {
    auto r = parse_app_store(text);
    return r ? std::string("<ok>") : r.error().message();
}

// Builds a workspace whose layout is a chain of nested arrays: a depth of 2 gives [[]].
std::string nested_layout(int depth) {
    return R"({"workspaces":[{"id":"w","name":"n","layout":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}]}";
}

}  // namespace

// Besides values of the wrong kind, the list has text after a complete value, an unclosed array, a
// trailing comma, a number too large for a double (1e400) and a byte that is not valid UTF-8.
TEST(AppStoreReading, InvalidWholeFilesAreRefused) {
    // The handle turns each of these into the default store.
    for (const char* text : {"", "null", "5", "\"store\"", "{}x", "{} {}", "[1", "{\"hosts\":[],}",
                             R"({"workspaces":[{"id":"w","name":"n","layout":[1e400]}]})", "{\"a\":\"\xff\"}"}) {
        EXPECT_FALSE(parse_app_store(text)) << text;
    }
    // White space around the value is allowed, and an object without keys gives the defaults.
    auto empty = parse_app_store(" \n\t{}\r\n ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, QuorlAppStore{});
    // A record may also be given as an array of its fields in order, so an empty array is a store
    // with every field left out.
    auto array = parse_app_store("[]");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, QuorlAppStore{});
}

TEST(AppStoreReading, RulesTable) {
    // One input with the message it must give. A new reading rule can be tested by adding a row.
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // Repeats are refused for known fields, under either name, and the message uses the camelCase
    // one; unknown keys and the keybindings map accept them. Port 65536 is one above the largest
    // u16, and 2e1 is refused although it equals 20, because it is written as floating point.
    // Arrays may stop early once the required elements are there: a host with seven of its eight
    // elements is accepted, one with six is not. In the last row both an inner and an outer key
    // repeat, and the outer one is reported.
    const Case cases[] = {
        // a key given twice, also once under each of its names
        {R"({"windowState":[],"window_state":[]})", "duplicate field `windowState`"},
        {R"({"workspaces":[{"id":"a","id":"b","name":"n"}]})", "duplicate field `id`"},
        {R"({"workspaces":[{"id":"w","name":"n","tabs":[{"title":"t","hostId":"h","host_id":"h"}]}]})",
         "duplicate field `hostId`"},
        {R"({"preferences":{"fontSize":12,"font_size":13}})", "duplicate field `fontSize`"},
        // required fields
        {R"({"workspaces":[{"id":"w"}]})", "missing field `name`"},
        {R"({"workspaces":[{"id":"w","name":"n","tabs":[{"remote":true}]}]})", "missing field `title`"},
        {R"({"hosts":[{"id":"h","name":"n","hostname":"x"}]})", "missing field `username`"},
        {R"({"windowState":[{"workspaceId":"w","x":1,"y":2,"width":3}]})", "missing field `height`"},
        // exact value types and ranges
        {R"({"hosts":[{"id":"h","name":"n","hostname":"x","username":"u","port":65536}]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"hosts":[{"id":"h","name":"n","hostname":"x","username":"u","port":-1}]})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"hosts":[{"id":"h","name":"n","hostname":"x","username":"u","port":22.5}]})",
         "invalid type: floating point `22.5`, expected u16"},
        {R"({"hosts":[{"id":"h","name":"n","hostname":"x","username":"u","port":2e1}]})",
         "invalid type: floating point `20.0`, expected u16"},
        {R"({"preferences":{"fontSize":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"preferences":{"keybindings":{"a":1}}})", "invalid type: integer `1`, expected a string"},
        {R"({"preferences":null})", "invalid type: unit value, expected struct PreferencesData"},
        {R"({"workspaces":null})", "invalid type: unit value, expected a sequence"},
        {R"({"workspaces":[{"id":"w","name":"n","saved":"yes"}]})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"workspaces":[5]})", "invalid type: integer `5`, expected struct WorkspaceData"},
        // array forms and their minimum lengths
        {R"({"workspaces":[["w"]]})", "invalid length 1, expected struct WorkspaceData with 6 elements"},
        {R"({"workspaces":[["w","n",[],[["t"]]]]})", "invalid length 1, expected struct TabData with 7 elements"},
        {R"({"workspaces":[["w","n",[],[["t",false,null,null,null,null,null,null]]]]})",
         "invalid length 8, expected fewer elements in array"},
        {R"({"hosts":[["h","n","x",22,"u","agent"]]})", "invalid length 6, expected struct HostData with 8 elements"},
        {R"({"windowState":[["w",1,2,3]]})", "invalid length 4, expected struct WindowState with 5 elements"},
        // accepted forms
        {R"({"workspaces":[["w","n",[],[["t",false,null,null]]]]})", nullptr},
        {R"({"hosts":[["h","n","x",22,"u","agent",null]]})", nullptr},
        {R"({"windowState":[["w",1,2.5,3,4]]})", nullptr},
        {R"({"preferences":[]})", nullptr},
        {R"({"unknown":{"deep":[1,{"x":null}]},"workspaces":[{"id":"w","name":"n","extra":1}]})", nullptr},
        {R"({"preferences":{"keybindings":{"a":"x","a":"y"}}})", nullptr},
        // a repeated key inside a value that a later repeat replaces
        {R"({"unknown":{"x":{"id":1,"id":2},"x":{}},"workspaces":[{"id":"w","name":"n"}]})", nullptr},
        {R"({"unknown":{"x":1,"x":2},"unknown":5})", nullptr},
        {R"({"workspaces":[{"id":"w","id":"w","name":"n"}],"workspaces":[]})", "duplicate field `workspaces`"},
    };
    for (const auto& c : cases) {
        // A null error pointer is replaced before the comparison, because a std::string must not
        // be compared with a null pointer.
        EXPECT_EQ(error_of(c.text), c.error ? c.error : "<ok>") << c.text;
    }
}

TEST(AppStoreReading, NestingLimitCountsTheStoreAsFirstLevel) {
    // store, workspaces, workspace: three levels before the layout
    EXPECT_TRUE(parse_app_store(nested_layout(124)));
    // With the three outer levels, a layout of 124 makes 127 levels and is accepted, while 125
    // makes 128 and is refused.
    EXPECT_EQ(error_of(nested_layout(125)), "recursion limit exceeded");
    // A reader that recursed without a limit could exhaust the stack on input this deep; it has to
    // return an error instead.
    EXPECT_FALSE(parse_app_store(nested_layout(100000)));
}

TEST(AppStoreReading, AlternativeKeysAndDefaults) {
    // Uses the snake_case names throughout and leaves some fields out or null, so one input tests
    // the alternative names and the defaults.
    auto r = parse_app_store(R"({
      "window_state": [{"workspace_id": "w1", "x": 1, "y": 2, "width": 800, "height": 600.5}],
      "workspaces": [{"id": "w1", "name": "W", "host_ids": ["h1"], "layout": null,
                      "tabs": [{"title": "t", "host_id": "h1", "remote_session_id": "r",
                                "daemon_socket": "/s", "local_session_id": null}]}],
      "hosts": [{"id": "h1", "name": "H", "hostname": "example", "username": "u",
                 "auth_method": "key", "key_path": "~/.ssh/k", "password": "pw"},
                {"id": "h2", "name": "H2", "hostname": "x", "username": "u"}],
      "preferences": {"theme": "light", "font_size": 16, "font_family": "mono", "cursor_style": "block",
                      "cursor_blink": false, "sidebar_width": 300}
    })");
    ASSERT_TRUE(r) << r.error().message();
    const auto& s = *r;
    ASSERT_EQ(s.window_state.size(), 1u);
    // Window numbers are floating point, so integers and 600.5 may be mixed in one record.
    EXPECT_EQ(s.window_state[0], (WindowState{"w1", 1, 2, 800, 600.5}));
    ASSERT_EQ(s.workspaces.size(), 1u);
    EXPECT_EQ(s.workspaces[0].host_ids, std::vector<std::string>{"h1"});
    // A null layout reads the same as a missing one.
    EXPECT_FALSE(s.workspaces[0].layout);
    EXPECT_FALSE(s.workspaces[0].saved);
    const auto& tab = s.workspaces[0].tabs.at(0);
    EXPECT_FALSE(tab.remote);
    EXPECT_EQ(tab.host_id, "h1");
    EXPECT_EQ(tab.remote_session_id, "r");
    EXPECT_EQ(tab.daemon_socket, "/s");
    EXPECT_FALSE(tab.cwd);
    EXPECT_EQ(s.hosts[0].auth_method, "key");
    EXPECT_EQ(s.hosts[0].key_path, "~/.ssh/k");
    EXPECT_EQ(s.hosts[0].password->reveal(), "pw");
    // The first host gives no port and gets 22; the second also gives no auth method and gets
    // "agent".
    EXPECT_EQ(s.hosts[0].port, 22);
    EXPECT_EQ(s.hosts[1].auth_method, "agent");
    EXPECT_FALSE(s.hosts[1].password);
    // Starts from the defaults, so the fields that the input leaves out, such as scrollback and
    // shell, are compared with their default values too.
    PreferencesData expected;
    expected.theme = "light";
    expected.font_size = 16;
    expected.font_family = "mono";
    expected.cursor_style = "block";
    expected.cursor_blink = false;
    expected.sidebar_width = 300;
    EXPECT_EQ(s.preferences, expected);
    // Pins the length of the default font list: the four quoted names take 16, 9, 11 and 15 bytes,
    // monospace takes 9 and the four separators take 8, which makes 68.
    EXPECT_EQ(PreferencesData{}.font_family.size(), 68u);
}

// Here the JSON is parsed before the record reader sees it, and nlohmann::json keeps object keys
// sorted. The order in the text is lost, so with two faults the one under the lower key is
// reported, even though "saved" comes first in the text.
TEST(AppStoreReading, CommandArgumentsExamineKeysInByteOrder) {
    // hostIds sorts before saved, so it names the fault
    auto ws = workspace_from_json(json::parse(R"({"id":"w","name":"n","saved":"x","hostIds":5})"));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), "invalid type: integer `5`, expected a sequence");

    auto null_ws = workspace_from_json(json(nullptr));
    ASSERT_FALSE(null_ws);
    EXPECT_EQ(null_ws.error().message(), "invalid type: unit value, expected struct WorkspaceData");

    // A workspace has six elements, so the seventh is refused here just as it is when reading file
    // text.
    auto long_ws = workspace_from_json(json::parse(R"(["w","n",[],[],false,null,7])"));
    ASSERT_FALSE(long_ws);
    EXPECT_EQ(long_ws.error().message(), "invalid length 7, expected fewer elements in array");

    // Only the id and the name are required; the elements after them take their defaults.
    auto short_ws = workspace_from_json(json::parse(R"(["w","n"])"));
    ASSERT_TRUE(short_ws);
    EXPECT_EQ(short_ws->id, "w");
    EXPECT_TRUE(short_ws->tabs.empty());

    // The two spellings are different keys to the JSON parser, so both reach the reader, which
    // must notice that they name one field. The same spelling given twice would already have been
    // merged by json::parse.
    auto store = app_store_from_json(json::parse(R"({"windowState":[],"window_state":[]})"));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "duplicate field `windowState`");

    auto prefs = preferences_from_json(json::parse(R"({"font_size":20})"));
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->font_size, 20u);

    auto hosts = hosts_from_json(json::parse(R"([{"id":"h","name":"n","hostname":"x","username":"u","port":70000}])"));
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().message(), "invalid value: integer `70000`, expected u16");
}

TEST(AppStoreWriting, FileFormMatchesGoldenFileByteForByte) {
    const std::string golden = read_data("app_state_golden.json");
    // An unreadable data file comes back empty. Stopping here gives a clear failure and keeps
    // golden.back() below from being called on an empty string.
    ASSERT_FALSE(golden.empty());
    // The input differs from the golden text: alternative keys, unsorted and
    // repeated layout keys, a password, unknown keys, integers for window numbers.
    auto parsed = parse_app_store(read_data("app_state_input.json"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(app_store_file_text(*parsed), golden);
    // The file form ends with its closing brace, without a final newline.
    EXPECT_EQ(golden.back(), '}');
    EXPECT_EQ(golden.find("hunter2"), std::string::npos);

    // The written form reads back to the same store.
    auto again = parse_app_store(golden);
    ASSERT_TRUE(again);
    // The file form has no passwords, so they must be cleared from the copy before the two stores
    // can be equal.
    QuorlAppStore without_password = *parsed;
    for (auto& h : without_password.hosts) h.password.reset();
    EXPECT_EQ(*again, without_password);
}

TEST(AppStoreWriting, FrontEndFormHasEveryHostPassword) {
    QuorlAppStore s;
    HostData with;
    with.id = "h1";
    with.name = "n";
    with.hostname = "x";
    with.username = "u";
    with.password.emplace("pw");
    // Copied from the first host, so the two differ only in id and password.
    HostData without = with;
    without.id = "h2";
    without.password.reset();
    // One host has a password and the other has none. The front end must get the key for both,
    // with null for the second, so a missing password is not shown by a missing key.
    s.hosts = {with, without};
    // Parsed as ordered text: the key order is the file's, password last.
    EXPECT_EQ(app_store_frontend_json(s).dump(),
              nlohmann::ordered_json::parse(R"({"workspaces":[],"hosts":[{"id":"h1","name":"n","hostname":"x","port":22,"username":"u",)"
              R"("authMethod":"agent","keyPath":null,"password":"pw"},{"id":"h2","name":"n","hostname":"x",)"
              R"("port":22,"username":"u","authMethod":"agent","keyPath":null,"password":null}],)"
              R"("preferences":{"theme":"dark","fontSize":14,"fontFamily":"\"JetBrains Mono\", \"SF Mono\", )"
              R"(\"Fira Code\", \"Cascadia Code\", monospace","cursorStyle":"bar","cursorBlink":true,)"
              R"("scrollback":5000,"shell":"","sidebarWidth":240,"keybindings":{}},"windowState":[]})")
                  .dump());

    // The last member is the absent layout. Unlike a host's password or key path, it is left out
    // of the output altogether instead of being written as null.
    WorkspaceData ws{"id-1", "My Workspace", {}, {}, false, std::nullopt};
    EXPECT_EQ(workspace_frontend_json(ws).dump(),
              R"({"id":"id-1","name":"My Workspace","hostIds":[],"tabs":[],"saved":false})");
}
