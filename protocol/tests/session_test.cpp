// Session records in JSON, timestamps, ids, templates and the error set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hex.hpp"
#include "samples.hpp"
#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;
using Json = nlohmann::ordered_json;

namespace {

// Has to stay equal to the id in dev_session() and in kSampleJson, since records read from that
// text are compared with it.
const Uuid kId = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();

// Returns a new record on each call, so a test can change its copy without affecting the others.
SessionInfo sample() {
    return quorl::test::dev_session();
}

// Compared character for character with the writer's output, so key order, the nulls for absent
// values and the missing spaces all matter. It must describe the same record as sample().
const char* kSampleJson =
    R"({"id":"00112233-4455-6677-8899-aabbccddeeff","name":"dev","host_id":"local","shell":"/bin/zsh","cwd":null,)"
    R"("status":"running","kind":{"type":"Shell"},"created_at":"2025-01-02T03:04:05Z",)"
    R"("last_activity":"2025-01-02T03:04:05.250Z","pid":4242,"exit_code":null,"tags":[]})";

// The sample's JSON with one key's value replaced (or the key removed when
// value is null).
std::string sample_with(const char* key, const char* value) {
    // An ordered object keeps its keys in the order of the text. Replacing a value leaves its key
    // in place, and a new key such as "extra" goes to the end.
    Json j = Json::parse(kSampleJson);
    // The value is itself JSON text, so a string needs its own quotes inside the C++ ones. A null
    // pointer removes the key, which is different from passing "null".
    if (value) j[key] = Json::parse(value);
    else j.erase(key);
    return j.dump();
}

}  // namespace

TEST(SessionJson, WritesKeysInFieldOrder) {
    EXPECT_EQ(session_info_to_json_text(sample()).value(), kSampleJson);
    // The second argument asks for the indented form: two spaces per level, one key per line.
    auto pretty = session_info_to_json_text(sample(), true).value();
    EXPECT_NE(pretty.find("{\n  \"id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n  \"name\": \"dev\""),
              std::string::npos);
    // An empty list stays on one line as [], and tags is the last key before the closing brace.
    EXPECT_NE(pretty.find("\"tags\": []\n}"), std::string::npos);

    // The sample leaves cwd and exit_code null and tags empty; this copy fills them, so the
    // written values are covered too.
    SessionInfo full = sample();
    full.cwd = "/home/u";
    full.status = SessionStatus::Exited;
    full.kind = SessionKind::agent("codex");
    full.exit_code = -1;
    full.tags = {"a", "b"};
    auto j = to_json(full).value();
    EXPECT_EQ(j["cwd"], "/home/u");
    EXPECT_EQ(j["kind"].dump(), R"({"type":"Agent","template":"codex"})");
    EXPECT_EQ(j["exit_code"], -1);
    // The wire name is lower case, unlike the enumerator.
    EXPECT_EQ(j["status"], "exited");
    // What the command line prints, the app reads back field for field.
    for (bool pretty_form : {false, true})
        EXPECT_EQ(session_info_from_json_text(session_info_to_json_text(full, pretty_form).value()).value(), full);
}

TEST(SessionJson, Reading) {
    // The number rows sit just past the limits: 4294967296 is one more than u32 holds and
    // 2147483648 one more than i32 holds. The rows with a repeated key are built as raw text
    // because sample_with goes through a Json object, which can't hold a key twice. In "[1,2]" the
    // values are taken by position, so the 1 is refused as an id.
    struct Case {
        std::string text;
        std::string error;  // empty: reads as the sample (with the change noted)
    } cases[] = {
        {kSampleJson, ""},
        {sample_with("pid", nullptr), ""},
        {sample_with("cwd", nullptr), ""},
        {sample_with("extra", "[1,{\"a\":2}]"), ""},
        {sample_with("id", "\"00112233445566778899AABBCCDDEEFF\""), ""},
        {sample_with("status", "{\"running\":null}"), ""},
        {sample_with("created_at", "\"2025-01-02 03:04:05z\""), ""},
        {sample_with("created_at", "\"2025-01-02T05:04:05+02:00\""), ""},
        {std::string("  ") + kSampleJson + "\n", ""},
        {sample_with("tags", nullptr), "missing field `tags`"},
        {sample_with("status", "\"Exited\""), "unknown variant `Exited`, expected one of `running`, `idle`, `exited`, `suspended`"},
        {sample_with("status", "2"), "invalid type: integer `2`, expected string or map"},
        {sample_with("created_at", "\"2025-01-02T03:04:05\""),
         "invalid value: string \"2025-01-02T03:04:05\", expected an RFC 3339 date-time"},
        {sample_with("pid", "-1"), "invalid value: integer `-1`, expected u32"},
        {sample_with("pid", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {sample_with("pid", "1.5"), "invalid type: floating point `1.5`, expected u32"},
        {sample_with("exit_code", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {sample_with("id", "\"nope\""),
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `n` at 1"},
        {sample_with("id", "5"), "invalid type: integer `5`, expected a formatted UUID string"},
        {sample_with("kind", "{\"type\":\"Agent\"}"), "missing field `template`"},
        {sample_with("kind", "{\"type\":\"shell\"}"), "unknown variant `shell`, expected `Shell` or `Agent`"},
        {sample_with("kind", "{\"type\":0}"), "invalid type: integer `0`, expected variant identifier"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {std::string(kSampleJson).insert(1, R"("pid":1,)"), "duplicate field `pid`"},
        {"[1,2]", "invalid type: integer `1`, expected a formatted UUID string"},
        {"\"x\"", "invalid type: string \"x\", expected struct SessionInfo"},
    };
    for (const auto& c : cases) {
        auto r = session_info_from_json_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            // Id and creation time are what the accepted rows respell: 05:04:05+02:00 is
            // 03:04:05Z, and an id without hyphens in upper case is still kId.
            EXPECT_EQ(r->id, kId);
            EXPECT_EQ(r->created_at, sample().created_at);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            // The whole message is compared, so rewording an error in the reader breaks its row
            // here.
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
    // White space after the record is accepted, as a row above shows, but further text is not.
    EXPECT_FALSE(session_info_from_json_text(std::string(kSampleJson) + " x").ok());
    EXPECT_FALSE(session_info_from_json_text("").ok());
    // Absent optional keys read as absent.
    auto no_pid = session_info_from_json_text(sample_with("pid", nullptr)).value();
    EXPECT_FALSE(no_pid.pid.has_value());
    // The array form, twelve values in field order.
    Json arr = Json::array();
    const Json obj = Json::parse(kSampleJson);
    // Iterating the ordered object yields its values in text order, which is the field order the
    // array form needs.
    for (const auto& v : obj) arr.push_back(v);
    EXPECT_EQ(session_info_from_json(arr).value(), sample());
    // Drops tags, the twelfth value. The array form reports the wrong length, where the object
    // form would name the missing field.
    arr.erase(arr.size() - 1);
    EXPECT_EQ(session_info_from_json(arr).error().message(),
              "invalid length 11, expected struct SessionInfo with 12 elements");
}

TEST(SessionJson, KindForms) {
    EXPECT_EQ(to_json(SessionKind::shell()).dump(), R"({"type":"Shell"})");
    // In the array form the variant name comes first and its fields follow by position.
    EXPECT_EQ(session_kind_from_json(Json::parse(R"(["Agent","codex"])")).value(), SessionKind::agent("codex"));
    // The type may come after the other keys, and a template given with Shell is ignored.
    EXPECT_EQ(session_kind_from_json(Json::parse(R"({"template":"x","type":"Shell"})")).value(), SessionKind::shell());
    EXPECT_EQ(session_kind_from_json(Json::parse(R"({"type":"Agent"})")).error().message(), "missing field `template`");
    // The length counts only the values after the variant name, so an array holding just "Agent"
    // has length 0.
    EXPECT_EQ(session_kind_from_json(Json::parse(R"(["Agent"])")).error().message(),
              "invalid length 0, expected struct variant SessionKind::Agent with 1 element");
}

TEST(Session, InvalidUtf8PathCannotBeWritten) {
    SessionInfo s = sample();
    // The byte 0xff can't occur in UTF-8. Linux allows it in a path, but neither output format can
    // carry it as text, so writing must fail.
    s.cwd = std::filesystem::path(std::string("/tmp/\xff"));
    EXPECT_EQ(encode_session_info(s).error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(to_json(s).error().message(), "path contains invalid UTF-8 characters");
    // The record's failure has to come out through the message that contains it.
    EXPECT_FALSE(encode_response(Response::SessionCreated{s}).ok());

    SessionCreate c;
    c.cwd = std::filesystem::path(std::string("\xff"));
    auto frame = Frame::request(1, Request::SessionCreate{c});
    ASSERT_FALSE(frame.ok());
    // Building a frame turns the plain encoding error into an internal QuorlError and puts
    // "serialize error: " before its text.
    EXPECT_EQ(frame.error(), QuorlError::internal("serialize error: path contains invalid UTF-8 characters"));
    // One record that can't be written fails the whole list, even with a good one ahead of it.
    auto resp = Frame::response(1, Response::SessionList{{sample(), s}});
    ASSERT_FALSE(resp.ok());
    // display() adds its own "internal error: " in front, so the message carries both prefixes.
    EXPECT_EQ(resp.error().display(), "internal error: serialize error: path contains invalid UTF-8 characters");

    SessionTemplate t = SessionTemplate::codex();
    // Templates have a working directory too and follow the same rule.
    t.cwd = c.cwd;
    EXPECT_FALSE(to_json(t).ok());
}

TEST(Timestamp, WriterFractions) {
    const std::int64_t base = Timestamp::parse_rfc3339("2025-01-02T03:04:05Z").value().nanos;
    // Times are nanoseconds since the start of 1970 in UTC: 1735787045 seconds times
    // 1'000'000'000.
    EXPECT_EQ(base, 1735787045LL * 1'000'000'000);
    // The writer uses no fraction or the shortest of three, six or nine digits that loses nothing:
    // 120'000'000 needs three, while 1'500'000 needs six and keeps its trailing zeros as .001500.
    struct {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "2025-01-02T03:04:05Z"},
        {120'000'000, "2025-01-02T03:04:05.120Z"},
        {1'500'000, "2025-01-02T03:04:05.001500Z"},
        {123'456'789, "2025-01-02T03:04:05.123456789Z"},
    };
    for (auto& c : cases) {
        Timestamp t{base + c.nanos};
        EXPECT_EQ(t.to_rfc3339(), c.text);
        EXPECT_EQ(Timestamp::parse_rfc3339(c.text).value(), t);
    }
    EXPECT_EQ(Timestamp{0}.to_rfc3339(), "1970-01-01T00:00:00Z");
    // Seconds must round down, not toward zero: -1 is second -1 plus 999'999'999 nanoseconds.
    // Rounding toward zero would leave second 0 and a negative fraction.
    EXPECT_EQ(Timestamp{-1}.to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
    // These are the two ends of what 64 bits of nanoseconds can hold; both must be written without
    // overflowing on the way.
    EXPECT_EQ(Timestamp{INT64_MIN}.to_rfc3339(), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(Timestamp{INT64_MAX}.to_rfc3339(), "2262-04-11T23:47:16.854775807Z");
}

TEST(Timestamp, LenientReader) {
    const auto want = Timestamp::parse_rfc3339("2025-01-02T03:04:05Z").value();
    // Every text names the same instant. An offset is subtracted, so 23:04:05-04:00 on January 1
    // becomes 03:04:05Z on January 2. The bytes e2 88 92 are the Unicode minus sign, and the
    // literal is split after them because a hex escape would otherwise swallow the digits 02.
    for (const char* text : {
             "2025-01-02t03:04:05z",
             "2025-01-02 03:04:05UTC",
             "2025-1-2T3:4:5utc",
             " 2025 - 01 - 02T 03 : 04 : 05 Z  ",
             "2025-01-02T05:04:05+02:00",
             "2025-01-02T05:04:05+0200",
             "2025-01-02T05:04:05+02 : 00",
             "2025-01-02T01:04:05\xe2\x88\x92" "02:00",
             "2025-01-02T03:04:05.000000000000Z",
             "+2025-01-02T03:04:05Z",
             "2025-01-01T23:04:05-04:00",
         }) {
        auto t = Timestamp::parse_rfc3339(text);
        ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
        EXPECT_EQ(*t, want) << text;
    }
    // Only nine fraction digits count.
    EXPECT_EQ(Timestamp::parse_rfc3339("2025-01-02T03:04:05.1234567899Z").value().nanos, want.nanos + 123456789);
    // A leap second folds into the next second; any other second 60 is refused.
    EXPECT_EQ(Timestamp::parse_rfc3339("2016-12-31T23:59:60Z").value(),
              Timestamp::parse_rfc3339("2017-01-01T00:00:00Z").value());
    // The leap second is judged in UTC: 01:59:60 at +02:00 is 23:59:60Z on December 31, although
    // the local time is not at the end of a day.
    EXPECT_EQ(Timestamp::parse_rfc3339("2017-01-01T01:59:60+02:00").value(),
              Timestamp::parse_rfc3339("2017-01-01T00:00:00Z").value());
    // Hour 24 is refused even as midnight, and a dot needs at least one digit after it.
    for (const char* bad : {
             "2025-01-02T03:04:05",         // no offset
             "2025-01-02T03:04:60Z",        // second 60 that is no leap second
             "2025-02-30T03:04:05Z",        // no such day
             "2025-13-02T03:04:05Z",
             "2025-01-02T24:00:00Z",
             "2025-01-02T03:04:05+24:00",   // offset of a day or more
             "2025-01-02T03:04:05+02:60",
             "2025-01-02T03:04:05Z x",      // only white space may follow
             "2025-01-02T03:04:05.Z",
             "12025-01-02T03:04:05Z",       // unsigned years have at most four digits
             "2025-01-02X03:04:05Z",
             "",
         })
        EXPECT_FALSE(Timestamp::parse_rfc3339(bad).ok()) << bad;
    // Years the 64-bit clock cannot hold are refused, not wrapped.
    for (const char* far : {"2263-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "+99999999-01-01T00:00:00Z",
                            "-0001-01-01T00:00:00Z", "+99999999999999999999-01-01T00:00:00Z"}) {
        // The clock runs from September 1677 to April 2262, so January 1677 is too early although
        // its year is partly covered. The twenty-digit year doesn't even fit a 64-bit integer and
        // must fail as cleanly as the others.
        auto t = Timestamp::parse_rfc3339(far);
        ASSERT_FALSE(t.ok()) << far;
        // Only the start is fixed, because the rest of the message isn't part of this check.
        EXPECT_TRUE(t.error().message().starts_with("invalid value: ")) << t.error().message();
    }
}

TEST(Uuid, TextAndRandom) {
    // Text is written in lower case with hyphens, whichever accepted form it was read from.
    EXPECT_EQ(kId.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(fmt::format("{}", kId), "00112233-4455-6677-8899-aabbccddeeff");
    for (const char* form : {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233445566778899aabbccddeeff",
                             "{00112233-4455-6677-8899-aabbccddeeff}", "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"})
        EXPECT_EQ(Uuid::parse(form).value(), kId) << form;
    // The fifth text has the right length and digits but its first hyphen is one place early, so
    // hyphen positions count and not just the number of digits.
    for (const char* bad : {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeff0",
                            "{00112233-4455-6677-8899-aabbccddeeff", "0011223-34455-6677-8899-aabbccddeeff",
                            "00112233-4455-6677-8899-aabbccddeeff-", "g0112233445566778899aabbccddeeff"})
        EXPECT_FALSE(Uuid::parse(bad).ok()) << bad;
    Uuid a = Uuid::random_v4(), b = Uuid::random_v4();
    EXPECT_NE(a, b);
    // The upper half of byte 6 holds the version, 4 for random ids.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    // The top two bits of byte 8 must be 10, the standard variant, so that byte lies between 0x80
    // and 0xbf.
    EXPECT_EQ(a.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(Uuid::parse(a.to_string()).value(), a);
}

TEST(Templates, Builtins) {
    auto list = SessionTemplate::builtins();
    ASSERT_EQ(list.size(), 3u);
    // The order is part of the contract: the environment test below takes the shell template from
    // position 0.
    EXPECT_EQ(list[0].id, "shell");
    EXPECT_EQ(list[1].id, "claude-code");
    EXPECT_EQ(list[2].id, "codex");
    for (const auto& t : list)
        if (auto* a = t.kind.agent_template()) {
            // An agent template's kind repeats its own id. The shell template has no agent name
            // and is passed over.
            EXPECT_EQ(*a, t.id);
        }
    // Compares the complete text, so key order counts, and an absent cwd is written as null
    // instead of being left out.
    EXPECT_EQ(to_json(SessionTemplate::codex()).value().dump(),
              R"({"id":"codex","name":"Codex","command":"codex","args":[],"env":{},"cwd":null,)"
              R"("kind":{"type":"Agent","template":"codex"},"icon":"code","description":"OpenAI Codex agent"})");
    EXPECT_EQ(to_json(SessionTemplate::claude_code()).value()["kind"].dump(),
              R"({"type":"Agent","template":"claude-code"})");
    // The command is passed in, so this text doesn't depend on the SHELL of the machine running
    // the test.
    EXPECT_EQ(to_json(SessionTemplate::shell("/bin/bash")).value().dump(),
              R"({"id":"shell","name":"Shell","command":"/bin/bash","args":[],"env":{},"cwd":null,)"
              R"("kind":{"type":"Shell"},"icon":"terminal","description":"Default shell session"})");
    // A list of templates becomes a JSON array in the same order.
    auto arr = to_json(list).value();
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[2]["id"], "codex");
}

TEST(Templates, ShellCommandFromEnvironment) {
    EXPECT_EQ(SessionTemplate::shell("/bin/bash").command, "/bin/bash");
    // An empty string counts as set and is kept as given; only null or invalid UTF-8 leads to the
    // fallback.
    EXPECT_EQ(SessionTemplate::shell("").command, "");
    // Unset or not UTF-8: the login shell from passwd, else /bin/sh; never an
    // empty or a broken value.
    const std::string fallback = SessionTemplate::shell(nullptr).command;
    EXPECT_FALSE(fallback.empty());
    // Only the leading slash is checked, since the login shell differs between machines.
    EXPECT_EQ(fallback.front(), '/');
    EXPECT_EQ(SessionTemplate::shell("/bin/\xff").command, fallback);

    // builtins() reads SHELL anew at every call.
    const char* saved = std::getenv("SHELL");
    // The text is copied before SHELL changes, because setenv may invalidate the pointer from
    // getenv. After that, saved is only tested for null.
    std::string keep = saved ? saved : "";
    ::setenv("SHELL", "/usr/bin/fish", 1);
    EXPECT_EQ(SessionTemplate::builtins()[0].command, "/usr/bin/fish");
    ::unsetenv("SHELL");
    // With SHELL unset, builtins() must reach the same fallback as passing null did above.
    EXPECT_EQ(SessionTemplate::builtins()[0].command, fallback);
    // If SHELL was unset at the start there is nothing to restore, since the call above has just
    // unset it.
    if (saved) ::setenv("SHELL", keep.c_str(), 1);
}

TEST(QuorlError, DisplayAndDebug) {
    // Each kind puts its own fixed prefix before the text it was given. The first row shows that
    // an empty text still leaves the prefix with its colon and space.
    struct {
        QuorlError e;
        const char* display;
    } cases[] = {
        {QuorlError::session_not_found(""), "session not found: "},
        {QuorlError::session_already_exists("x"), "session already exists: x"},
        {QuorlError::pty_spawn_failed("x"), "failed to spawn PTY: x"},
        {QuorlError::session_not_attached("x"), "session is not attached: x"},
        {QuorlError::session_exited("x"), "session has exited: x"},
        {QuorlError::host_not_found("x"), "host not found: x"},
        {QuorlError::connection_failed("x"), "connection failed: x"},
        {QuorlError::permission_denied("x"), "permission denied: x"},
        {QuorlError::internal("frame too short"), "internal error: frame too short"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        // Converting to the general error type and formatting with fmt must both give the
        // display() text, so a message reads the same by whichever route it is printed.
        EXPECT_EQ(c.e.to_error().message(), c.display);
        EXPECT_EQ(fmt::format("{}", c.e), c.display);
    }
    // The debug form names the variant and its field and escapes quotes inside the value;
    // display() adds only a prefix.
    EXPECT_EQ(QuorlError::session_not_found("a\"b").debug(), R"(SessionNotFound { session_id: "a\"b" })");
    EXPECT_EQ(QuorlError::host_not_found("h").debug(), R"(HostNotFound { host_id: "h" })");
}

TEST(SessionStatus, Names) {
    // Two sets of names exist: lower case for the wire and capitalized for people.
    EXPECT_EQ(wire_name(SessionStatus::Suspended), "suspended");
    EXPECT_EQ(display_name(SessionStatus::Idle), "Idle");
    EXPECT_EQ(status_from_wire_name("exited"), SessionStatus::Exited);
    // Lookup is case-sensitive, so the display name isn't accepted as a wire name; an unknown name
    // gives an empty optional.
    EXPECT_FALSE(status_from_wire_name("Exited").has_value());
}
