// What the session commands print, byte for byte: remote callers parse it.
#include <gtest/gtest.h>

#include "client.hpp"
#include "output.hpp"

namespace quorl::cli {
namespace {

using protocol::SessionInfo;
using protocol::SessionStatus;

// Builds a record whose id, times and pid are fixed, so the tests below can spell out the expected
// output in full. The kind, tags and exit code keep their defaults unless a test sets them. One
// time has a fraction of a second and the other has none, so the JSON tests cover both forms.
SessionInfo record(std::string name, std::optional<std::string> cwd, SessionStatus status = SessionStatus::Running) {
    SessionInfo s;
    s.id = *protocol::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
    s.name = std::move(name);
    s.host_id = "local";
    s.shell = "/bin/sh";
    if (cwd) s.cwd = std::filesystem::path(*cwd);
    s.status = status;
    s.created_at = *protocol::Timestamp::parse_rfc3339("2025-01-02T03:04:05Z");
    s.last_activity = *protocol::Timestamp::parse_rfc3339("2025-01-02T03:04:05.250Z");
    s.pid = 4242;
    return s;
}

// The width is a minimum: text that is already wider comes back uncut. "h\xc3\xa9llo" is six bytes
// but five characters, so a width of 8 adds three blanks. The two CJK characters get six, as each
// counts as one.
TEST(PadRight, CountsCharactersNotBytes) {
    struct Case {
        const char* text;
        std::size_t width;
        const char* want;
    } cases[] = {
        {"", 8, "        "},
        {"a", 8, "a       "},
        {"exactly8", 8, "exactly8"},
        {"longer than eight", 8, "longer than eight"},
        {"h\xc3\xa9llo", 8, "h\xc3\xa9llo   "},                         // é is one character in two bytes
        {"\xe6\x97\xa5\xe6\x9c\xac", 8, "\xe6\x97\xa5\xe6\x9c\xac      "},  // two CJK characters
        {"\xf0\x9f\x99\x82", 3, "\xf0\x9f\x99\x82  "},                       // a four-byte emoji
    };
    for (const auto& c : cases) EXPECT_EQ(pad_right(c.text, c.width), c.want) << c.text;
}

// Two records from record() share one id; this gives a copy another, as the length of the listed
// ids depends on how they differ.
SessionInfo with_id(SessionInfo s, const char* id) {
    s.id = *protocol::Uuid::parse(id);
    return s;
}

// Each column is as wide as its longest entry, heading included, plus two blanks. The middle name
// has seven characters, so NAME takes 7 + 2 = 9. The first and last records have the same id, and
// such a pair does not lengthen the ids shown.
TEST(SessionTable, HeaderAndAlignedColumns) {
    EXPECT_EQ(session_table({record("a", "/home/u"),
                             with_id(record("h\xc3\xa9llo \xe6\x97\xa5", "/tmp"), "ffeeddcc-bbaa-9988-7766-554433221100"),
                             record("x", std::nullopt, SessionStatus::Suspended)}),
              "  ID        NAME     STATUS     CWD\n"
              "  00112233  a        Running    /home/u\n"
              "  ffeeddcc  h\xc3\xa9llo \xe6\x97\xa5  Running    /tmp\n"  // padded by characters, not bytes
              "  00112233  x        Suspended\n");                         // no cwd: no trailing blanks
    // With an empty name the heading sets the width: eight blanks follow the id, two as the gap,
    // four for NAME and two more as the next gap.
    EXPECT_EQ(session_table({record("", "/")}),
              "  ID        NAME  STATUS   CWD\n"
              "  00112233        Running  /\n");
}

TEST(SessionTable, IdsAreLongEnoughToTellTheSessionsApart) {
    // Listed ids are what attach, kill, rename and resize take.
    EXPECT_EQ(session_table({record("a", "/"), with_id(record("b", "/"), "00112233-4499-6677-8899-aabbccddeeff")}),
              "  ID            NAME  STATUS   CWD\n"
              "  00112233-445  a     Running  /\n"
              "  00112233-449  b     Running  /\n");
}

// Each offending byte is written as its own \x escape, so U+009B, two bytes in UTF-8, becomes two
// escapes. A backslash passes unchanged, so the result cannot be turned back into the input for
// certain. The inputs are std::string because a plain C string would end at the NUL.
TEST(EscapeControls, ControlsAndBrokenUtf8AsHexBytes) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain name", "plain name"},
        {"h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x99\x82", "h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x99\x82"},
        {"a\x1b[31mb", "a\\x1b[31mb"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "6n", "csi\\xc2\\x9b6n"},  // C1 CSI
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},        // U+00A0 is no control
        {"bad\xff", "bad\\xff"},
        {"cut\xe6\x97", "cut\\xe6\\x97"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"back\\slash", "back\\slash"},
    };
    // The failure message prints the wanted text, which has no raw control bytes to upset the
    // terminal running the tests.
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << c.want;
}

TEST(SessionTable, ControlCharactersNeverReachTheTerminal) {
    // Widths are taken after escaping: the first name is six bytes but twelve characters as shown,
    // so its column is 12 + 2 = 14 wide.
    EXPECT_EQ(session_table({record("\x1b]0;x\x07", "/tmp"), record("a\tb", "/tmp/a\nb")}),
              "  ID        NAME          STATUS   CWD\n"
              "  00112233  \\x1b]0;x\\x07  Running  /tmp\n"
              "  00112233  a\\x09b        Running  /tmp/a\\x0ab\n");  // padded as shown
    EXPECT_EQ(created_message(record("\x1b[2J", "/")),
              "Created session: \\x1b[2J (00112233-4455-6677-8899-aabbccddeeff)\n");
    // An empty table prints a sentence and no heading, while the JSON list prints an empty array.
    EXPECT_EQ(session_table({}), "No sessions.\n");
}

TEST(SessionJson, KeyOrderAndTwoSpaceIndent) {
    auto info = record("dev", std::nullopt);
    info.tags = {"persistent"};
    // The literal opens at the brace and ends with a newline, so the comparison also fixes the
    // final line break. Absent values are written as null; their keys are not dropped.
    const char* want = R"({
  "id": "00112233-4455-6677-8899-aabbccddeeff",
  "name": "dev",
  "host_id": "local",
  "shell": "/bin/sh",
  "cwd": null,
  "status": "running",
  "kind": {
    "type": "Shell"
  },
  "created_at": "2025-01-02T03:04:05Z",
  "last_activity": "2025-01-02T03:04:05.250Z",
  "pid": 4242,
  "exit_code": null,
  "tags": [
    "persistent"
  ]
}
)";
    EXPECT_EQ(session_json(info).value(), want);
}

TEST(SessionJson, Lists) {
    EXPECT_EQ(sessions_json({}).value(), "[]\n");
    auto info = record("\xc3\xa9t\xc3\xa9", "/tmp");  // non-ASCII stays as UTF-8
    // An agent kind carries a second key, "template", which the shell kind lacks.
    info.kind = protocol::SessionKind::agent("codex");
    info.exit_code = -1;
    info.pid.reset();
    const char* want = R"([
  {
    "id": "00112233-4455-6677-8899-aabbccddeeff",
    "name": "été",
    "host_id": "local",
    "shell": "/bin/sh",
    "cwd": "/tmp",
    "status": "running",
    "kind": {
      "type": "Agent",
      "template": "codex"
    },
    "created_at": "2025-01-02T03:04:05Z",
    "last_activity": "2025-01-02T03:04:05.250Z",
    "pid": null,
    "exit_code": -1,
    "tags": []
  }
]
)";
    EXPECT_EQ(sessions_json({info}).value(), want);
}

TEST(SessionJson, UnwritableRecordIsAnError) {
    // The byte 0xff never occurs in valid UTF-8, so this path has no form as a JSON string. The
    // call must fail instead of altering the path, and one such record fails the whole list.
    auto info = record("dev", std::string("/tmp/\xff"));
    EXPECT_FALSE(session_json(info).ok());
    EXPECT_FALSE(sessions_json({info}).ok());
}

TEST(Messages, OneLiners) {
    EXPECT_EQ(created_message(record("dev", "/")), "Created session: dev (00112233-4455-6677-8899-aabbccddeeff)\n");
    EXPECT_EQ(killed_message(), "Session killed.\n");
    EXPECT_EQ(renamed_message("new name"), "Session renamed to 'new name'.\n");
}

TEST(TokenPath, ExtensionReplacedByToken) {
    struct Case {
        const char* socket;
        const char* want;
    } cases[] = {
        {"/home/u/.quorl/daemon.sock", "/home/u/.quorl/daemon.token"},
        {"/run/d", "/run/d.token"},
        {"/run/d.v1.sock", "/run/d.v1.token"},
        {"/run/.sock", "/run/.sock.token"},
        {"rel.sock", "rel.token"},
    };
    // Only the last extension is replaced, so "d.v1.sock" keeps its ".v1". A name that merely
    // starts with a dot has no extension, so "/run/.sock" gains ".token" at its end.
    for (const auto& c : cases) EXPECT_EQ(token_path_for(c.socket).string(), c.want) << c.socket;
}

TEST(SessionId, StandardTextFormsOnly) {
    const char* canonical = "00112233-4455-6677-8899-aabbccddeeff";
    for (const char* text : {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                             "{00112233-4455-6677-8899-aabbccddeeff}",
                             "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
        auto id = parse_session_id(text);
        ASSERT_TRUE(id.ok()) << text;
        EXPECT_EQ(id->to_string(), canonical);
    }
    // The eight digits a table may show are refused here: this function takes whole ids only. The
    // last text has the right length but ends in "g", which is no hex digit.
    for (const char* text : {"", "00112233", "not-a-uuid", "00112233-4455-6677-8899-aabbccddeefg"}) {
        auto id = parse_session_id(text);
        ASSERT_FALSE(id.ok()) << text;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(id.error().message().rfind("Invalid session ID: ", 0), 0u) << id.error().message();
    }
}

}  // namespace
}  // namespace quorl::cli
