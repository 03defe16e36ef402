// What the decoders accept besides the written form, and the exact texts of
// what they refuse. One table: input, target type, and either "= <canonical
// re-encoding>" for a value or the exact error text.
#include <gtest/gtest.h>

#include <random>

#include "hex.hpp"
#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;
using quorl::test::mp;
using quorl::test::to_hex;

namespace {

// Picks the decoder and matching encoder that run() uses for a row. Info and Kind reach the record
// and kind decoders directly, with no message around them.
enum class Target { Request, Response, Event, Info, Kind };

// One row of the table. The input is decoded as the target, and the outcome, a value encoded again
// or an error message, is compared with the expected text.
struct Case {
    Target target;
    // Bare pairs are bytes in hex and quoted words are strings. U stands for the id
    // 00112233-4455-6677-8899-aabbccddeeff as the encoder writes it, which is why rows giving that
    // id as text expect U back.
    std::string input;   // mp() notation
    // For a value this is what the encoder gives back, which need not equal the input: "91 09" is
    // expected back as 91 'Ping', because tags are read by name or index but written by name.
    std::string expect;  // "= <mp notation>" or an error text
};

// The order is that of the variant indices: Ping stands tenth and is index 9, as the row "91 09"
// shows. The twelve names also match the bound "0 <= i < 12" in the index error, so a new request
// changes both texts.
const std::string kReqNames =
    "one of `SessionCreate`, `SessionList`, `SessionAttach`, `SessionDetach`, `SessionWrite`, `SessionResize`, "
    "`SessionKill`, `SessionRename`, `SessionHistory`, `Ping`, `DaemonStatus`, `Auth`";
// Also in index order, with thirteen names for the bound "0 <= i < 13": Written is index 4 in the
// row "92 04 05", and Error is index 12, sent as 0c in one of the error rows.
const std::string kRespNames =
    "one of `SessionCreated`, `SessionList`, `SessionAttached`, `SessionDetached`, `Written`, `Resized`, "
    "`SessionKilled`, `SessionRenamed`, `HistoryChunk`, `Pong`, `DaemonStatus`, `AuthOk`, `Error`";
// The variants inside an Error response, counted apart from the responses: Internal is index 8,
// and 9 is the first index refused.
const std::string kErrNames =
    "one of `SessionNotFound`, `SessionAlreadyExists`, `PtySpawnFailed`, `SessionNotAttached`, `SessionExited`, "
    "`HostNotFound`, `ConnectionFailed`, `PermissionDenied`, `Internal`";
// These are the lower-case wire spellings. The table expects 'Exited' to be refused with this list
// and 'exited' to be accepted.
const std::string kStatusNames = "one of `running`, `idle`, `exited`, `suspended`";

// The spaces at both ends let it be joined directly to the notation on either side.
const std::string kTime = " '2025-01-02T03:04:05Z' ";
// A session record with the status, the id and the pid place swapped in.
std::string record(const std::string& id, const std::string& status, const std::string& tail = "cd 10 92 c0 90") {
    // 9c announces twelve elements, and nine are written before the tail: id, name, host, shell,
    // directory, status, kind and two times. A tail must therefore supply exactly three more, the
    // pid, the exit code and the tags. The default one holds pid 4242 (10 92 in hex), a null exit
    // code and an empty tag list.
    return "9c " + id + " 'dev' 'local' '/bin/zsh' c0 " + status + " 91 'Shell'" + kTime + kTime + tail;
}
// The valid record that other rows are cut from. Its text must go on starting with a two-character
// header and ending in " 90": the rows with 11 and 13 elements replace the first and drop or
// extend the last, and would otherwise announce one count and hold another.
const std::string kRecord = record("U", "'running'");
// Dropping the three characters "9c " removes the record's own array header. The fields then sit
// directly beside the tag, and 9d counts the tag plus twelve fields. A record nested as one
// element is expected to be refused, since an array then stands where the id belongs.
const std::string kCreated = "9d 'SessionCreated' " + kRecord.substr(3);
// 98 counts the tag and seven fields: three nulls, an empty environment, the kind, then 80 columns
// (50 in hex) and 24 rows (18 in hex). Several rows spell the same request with an index or as a
// map and expect this form back.
const std::string kDefaultCreate = "98 'SessionCreate' c0 c0 c0 80 91 'Shell' 50 18";
// An Error travels as a map of two entries, the type and one keyed by the name of the error. This
// text covers the first entry only, so each row that uses it adds a key and a body.
const std::string kErrHead = "82 'type' 'Error' ";

// Brings both outcomes down to one string, so that the table test needs a single comparison for
// values and errors alike.
std::string run(const Case& c) {
    const auto in = mp(c.input);
    auto render = [](auto r, auto encode) -> std::string {
        // An error is returned as its bare message, without the "= " mark, so it cannot match a
        // row that expects a value.
        if (!r) return r.error().message();
        // Some encoders return the bytes themselves, others a result that has to be unwrapped with
        // value(). The choice is made at compile time from the return type, which lets one lambda
        // serve both sorts.
        if constexpr (std::is_same_v<decltype(encode(*r)), std::vector<std::uint8_t>>) return "= " + to_hex(encode(*r));
        else return "= " + to_hex(encode(*r).value());
    };
    // Each decoder is paired with the encoder of the same type. A new Target needs its pair here,
    // or its rows would end in the empty string below.
    switch (c.target) {
    case Target::Request: return render(decode_request(in), encode_request);
    case Target::Response: return render(decode_response(in), encode_response);
    case Target::Event: return render(decode_event(in), encode_event);
    case Target::Info: return render(decode_session_info(in), encode_session_info);
    case Target::Kind: return render(decode_session_kind(in), encode_session_kind);
    }
    // Not reached for the targets listed above; it gives the function a value on the path after
    // the switch.
    return "";
}

// Rows vary one thing at a time from a valid message. For example, 82 'type' 'SessionKill'
// 'session_id' U is a map without a signal and is expected back as 93 'SessionKill' U c0, with
// null filled in; the array form one element short is refused instead. Which integer forms count
// as an index depends on the place: cd 00 09 is taken as a request tag, while cd 00 00 is refused
// as a field key. The error texts are compared whole, so a changed word in a decoder shows up
// here.
const Case kCases[] = {
    // ---- tags: names, indices, map forms ----
    {Target::Request, "91 'Ping'", "= 91 'Ping'"},
    {Target::Request, "91 09", "= 91 'Ping'"},
    {Target::Request, "91 cd 00 09", "= 91 'Ping'"},
    {Target::Request, "81 'type' 'Ping'", "= 91 'Ping'"},
    {Target::Request, "82 'type' 'Ping' 'x' 01", "= 91 'Ping'"},
    {Target::Request, "91 c4 04 50 69 6e 67", "= 91 'Ping'"},
    {Target::Request, "91 'Ping' ff ff c1", "= 91 'Ping'"},  // bytes after the value are ignored
    {Target::Request, "91 'ping'", "unknown variant `ping`, expected " + kReqNames},
    {Target::Request, "91 c4 02 ff 41", "unknown variant `\xef\xbf\xbd" "A`, expected " + kReqNames},
    {Target::Request, "91 0c", "invalid value: integer `12`, expected variant index 0 <= i < 12"},
    // The terminal attach is taken by name only, and left out of what peers are told.
    {Target::Request, "93 'SessionAttachTerminal' U 05", "= 93 'SessionAttachTerminal' U 05"},
    {Target::Request, "92 'SessionAttachTerminal' U",
     "invalid length 1, expected struct variant Request::SessionAttachTerminal with 2 elements"},
    {Target::Event, "92 'SessionDetached' U", "= 92 'SessionDetached' U"},
    {Target::Event, "91 03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    {Target::Request, "91 ff", "invalid type: integer `-1`, expected variant identifier"},
    {Target::Request, "91 d0 05", "invalid type: integer `5`, expected variant identifier"},
    {Target::Request, "91 c0", "invalid type: unit value, expected variant identifier"},
    {Target::Request, "91 cb 3f f8 00 00 00 00 00 00", "invalid type: floating point `1.5`, expected variant identifier"},
    {Target::Request, "92 'Ping' 01", "invalid length 1, expected 0 elements in sequence"},
    {Target::Request, "90", "missing field `type`"},
    {Target::Request, "81 'name' 'x'", "missing field `type`"},
    {Target::Request, "82 'type' 'Ping' 'type' 'Ping'", "duplicate field `type`"},
    {Target::Request, "'Ping'", "invalid type: string \"Ping\", expected internally tagged enum Request"},
    {Target::Request, "c3", "invalid type: boolean `true`, expected internally tagged enum Request"},

    // ---- element counts and map bodies ----
    {Target::Request, "93 'SessionKill' U c0", "= 93 'SessionKill' U c0"},
    {Target::Request, "82 'type' 'SessionKill' 'session_id' U", "= 93 'SessionKill' U c0"},
    {Target::Request, "83 'session_id' U 'signal' 09 'type' 'SessionKill'", "= 93 'SessionKill' U 09"},
    {Target::Request, "94 'SessionKill' U c0 00", "invalid length 3, expected 2 elements in sequence"},
    {Target::Request, "92 'SessionKill' U",
     "invalid length 1, expected struct variant Request::SessionKill with 2 elements"},
    {Target::Request, "91 'SessionDetach'",
     "invalid length 0, expected struct variant Request::SessionDetach with 1 element"},
    {Target::Request, "93 'SessionDetach' U 00", "invalid length 2, expected 1 element in sequence"},
    {Target::Request, "83 'type' 'SessionAttach' 00 U 01 cd 01 00", "= 93 'SessionAttach' U cd 01 00"},
    {Target::Request, "83 'type' 'SessionAttach' cf 00 00 00 00 00 00 00 00 U cc 01 05",
     "= 93 'SessionAttach' U 05"},
    {Target::Request, "83 'type' 'SessionAttach' cd 00 00 U 01 05",
     "invalid type: integer `0`, expected field identifier"},
    {Target::Request, "83 'type' 'SessionAttach' ce 00 00 00 00 U 01 05",
     "invalid type: integer `0`, expected field identifier"},
    {Target::Request, "83 'type' 'SessionAttach' ff U 01 05", "invalid type: integer `-1`, expected field identifier"},
    {Target::Request, "84 'type' 'SessionDetach' 'zz' 81 01 02 07 c0 'session_id' U", "= 92 'SessionDetach' U"},
    {Target::Request, "83 'type' 'SessionDetach' 'session_id' U 00 U", "duplicate field `session_id`"},
    {Target::Request, "82 'type' 'SessionAttach' 'session_id' U", "missing field `history_bytes`"},

    // ---- session ids ----
    {Target::Request, "92 'SessionDetach' '00112233-4455-6677-8899-aabbccddeeff'", "= 92 'SessionDetach' U"},
    {Target::Request, "92 'SessionDetach' '00112233445566778899AABBCCDDEEFF'", "= 92 'SessionDetach' U"},
    {Target::Request, "92 'SessionDetach' '{00112233-4455-6677-8899-aabbccddeeff}'", "= 92 'SessionDetach' U"},
    {Target::Request, "92 'SessionDetach' 'urn:uuid:00112233-4455-6677-8899-aabbccddeeff'", "= 92 'SessionDetach' U"},
    {Target::Request, "92 'SessionDetach' c4 0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee",
     "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
    {Target::Request, "92 'SessionDetach' '00112233-4455-6677-8899-aabbccddeefg'",
     "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `g` at 36"},
    {Target::Request, "92 'SessionDetach' '0011223344'",
     "UUID parsing failed: invalid length: expected length 32 for simple format, found 10"},
    {Target::Request, "92 'SessionDetach' '00112233-4455-6677-8899aabbccddeeff'",
     "UUID parsing failed: invalid group count: expected 5, found 4"},
    {Target::Request, "92 'SessionDetach' 05", "invalid type: integer `5`, expected a formatted UUID string"},

    // ---- integers, data, texts ----
    {Target::Request, "94 'SessionResize' U 00 00", "= 94 'SessionResize' U 00 00"},
    {Target::Request, "94 'SessionResize' U d1 00 78 d0 28", "= 94 'SessionResize' U 78 28"},
    {Target::Request, "94 'SessionResize' U ce 00 01 11 70 28", "invalid value: integer `70000`, expected u16"},
    {Target::Request, "94 'SessionResize' U ff 28", "invalid value: integer `-1`, expected u16"},
    {Target::Request, "94 'SessionResize' U cb 3f f8 00 00 00 00 00 00 28",
     "invalid type: floating point `1.5`, expected u16"},
    {Target::Request, "94 'SessionResize' U c0 28", "invalid type: unit value, expected u16"},
    {Target::Request, "94 'SessionResize' U '80' 28", "invalid type: string \"80\", expected u16"},
    {Target::Request, "94 'SessionHistory' U cf ff ff ff ff ff ff ff ff 00",
     "= 94 'SessionHistory' U cf ff ff ff ff ff ff ff ff 00"},
    {Target::Request, "94 'SessionHistory' U d3 ff ff ff ff ff ff ff ff 00", "invalid value: integer `-1`, expected u64"},
    {Target::Request, "93 'SessionKill' U d2 80 00 00 00", "= 93 'SessionKill' U d2 80 00 00 00"},
    {Target::Request, "93 'SessionKill' U ce 80 00 00 00", "invalid value: integer `2147483648`, expected i32"},
    {Target::Request, "93 'SessionWrite' U 90", "= 93 'SessionWrite' U 90"},
    {Target::Request, "93 'SessionWrite' U 93 d0 41 cd 00 ff 00", "= 93 'SessionWrite' U 93 41 cc ff 00"},
    {Target::Request, "93 'SessionWrite' U c4 02 68 69", "invalid type: byte array, expected a sequence"},
    {Target::Request, "93 'SessionWrite' U 91 cd 01 00", "invalid value: integer `256`, expected u8"},
    {Target::Request, "93 'SessionWrite' U 92 41 ff", "invalid value: integer `-1`, expected u8"},
    {Target::Request, "93 'SessionRename' U c4 03 61 62 63", "= 93 'SessionRename' U 'abc'"},
    {Target::Request, "93 'SessionRename' U c4 01 ff", "invalid value: byte array, expected a string"},
    {Target::Request, "93 'SessionRename' U 05", "invalid type: integer `5`, expected a string"},

    // ---- truncated and hostile input ----
    {Target::Request, "", "IO error while reading marker: failed to fill whole buffer"},
    {Target::Request, "93 'SessionRename' U a5 61", "IO error while reading data: failed to fill whole buffer"},
    {Target::Request, "92 'SessionAttach'", "IO error while reading marker: failed to fill whole buffer"},
    {Target::Request, "dd ff ff ff ff", "IO error while reading marker: failed to fill whole buffer"},
    {Target::Request, "db ff ff ff ff", "IO error while reading data: failed to fill whole buffer"},
    {Target::Request, "df ff ff ff ff 'a'", "IO error while reading marker: failed to fill whole buffer"},
    {Target::Request, "c6 ff ff ff ff 00", "IO error while reading data: failed to fill whole buffer"},
    {Target::Request, "cd 01", "IO error while reading data: failed to fill whole buffer"},
    {Target::Request, "c1", "wrong msgpack marker Reserved"},
    {Target::Request, "92 'Ping' c1", "wrong msgpack marker Reserved"},

    // ---- SessionCreate bodies and kinds ----
    {Target::Request, kDefaultCreate, "= " + kDefaultCreate},
    {Target::Request, "98 00 c0 c0 c0 80 91 00 50 18", "= " + kDefaultCreate},
    {Target::Request, "85 'type' 'SessionCreate' 'kind' 91 'Shell' 'env' 80 'cols' 50 'rows' 18", "= " + kDefaultCreate},
    {Target::Request, "86 'type' 'SessionCreate' 'kind' 91 'Shell' 'env' 80 'cols' 50 'rows' 18 'term' 'xterm'",
     "= " + kDefaultCreate},
    {Target::Request, "84 'type' 'SessionCreate' 'kind' 91 'Shell' 'cols' 50 'rows' 18", "missing field `env`"},
    {Target::Request, "85 'type' 'SessionCreate' 'kind' 91 'Shell' 'env' 80 'cols' 50 c2 18",
     "invalid type: boolean `false`, expected field identifier"},
    {Target::Request, "97 'SessionCreate' c0 c0 c0 80 91 'Shell' 50",
     "invalid length 6, expected struct SessionCreate with 7 elements"},
    {Target::Request, "99 'SessionCreate' c0 c0 c0 80 91 'Shell' 50 18 00",
     "invalid length 8, expected 7 elements in sequence"},
    {Target::Request, "98 'SessionCreate' c0 c0 c0 80 91 'Shell' ce 00 01 00 00 18",
     "invalid value: integer `65536`, expected u16"},
    {Target::Request, "98 'SessionCreate' c0 c0 c0 80 91 'Shell' ff 18", "invalid value: integer `-1`, expected u16"},
    {Target::Request, "98 'SessionCreate' c0 c0 c4 01 ff 80 91 'Shell' 50 18",
     "invalid value: byte array, expected path string"},
    {Target::Request, "98 'SessionCreate' c0 c0 05 80 91 'Shell' 50 18", "invalid type: integer `5`, expected path string"},
    {Target::Request, "98 'SessionCreate' 'n' 's' '/tmp' 82 'A' '1' 'A' '2' 91 'Shell' 50 18",
     "= 98 'SessionCreate' 'n' 's' '/tmp' 81 'A' '2' 91 'Shell' 50 18"},  // a repeated name keeps its last value
    {Target::Request, "98 'SessionCreate' c0 c0 c0 90 91 'Shell' 50 18", "invalid type: sequence, expected a map"},
    {Target::Kind, "91 00", "= 91 'Shell'"},
    {Target::Kind, "92 01 'codex'", "= 92 'Agent' 'codex'"},
    {Target::Kind, "82 'template' 'codex' 'type' 'Agent'", "= 92 'Agent' 'codex'"},
    {Target::Kind, "82 'type' 'Agent' 00 'codex'", "= 92 'Agent' 'codex'"},
    {Target::Kind, "82 'type' 'Shell' 'template' 'codex'", "= 91 'Shell'"},
    {Target::Kind, "91 02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    {Target::Kind, "92 'Shell' c0", "invalid length 1, expected 0 elements in sequence"},
    {Target::Kind, "91 'Agent'", "invalid length 0, expected struct variant SessionKind::Agent with 1 element"},
    {Target::Kind, "93 'Agent' 'a' 'b'", "invalid length 2, expected 1 element in sequence"},
    {Target::Kind, "81 'type' 'Agent'", "missing field `template`"},
    {Target::Kind, "83 'type' 'Agent' 'template' 'a' 'template' 'b'", "duplicate field `template`"},
    {Target::Kind, "91 'shell'", "unknown variant `shell`, expected `Shell` or `Agent`"},
    {Target::Kind, "c0", "invalid type: unit value, expected internally tagged enum SessionKind"},
    {Target::Kind, "'Shell'", "invalid type: string \"Shell\", expected internally tagged enum SessionKind"},
    {Target::Kind, "90", "missing field `type`"},

    // ---- responses ----
    {Target::Response, "92 04 05", "= 92 'Written' 05"},
    {Target::Response, "91 0d", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
    {Target::Response, "91 'AuthOk'", "= 91 'AuthOk'"},
    {Target::Response, "92 'AuthOk' 01", "invalid length 1, expected 0 elements in sequence"},
    {Target::Response, "93 'Written' 05 06", "invalid length 2, expected 1 element in sequence"},
    {Target::Response, "91 'Written'", "invalid length 0, expected struct variant Response::Written with 1 element"},
    {Target::Response, "92 'Pong' 01", "invalid length 1, expected struct variant Response::Pong with 2 elements"},
    {Target::Response, "83 'type' 'Written' 'bytes' 05 'extra' 01", "= 92 'Written' 05"},
    {Target::Response, "82 'bytes' 05 'type' 'Written'", "= 92 'Written' 05"},
    {Target::Response, "81 'bytes' 05", "missing field `type`"},
    {Target::Response, "82 'type' 'Written' 00 05", "= 92 'Written' 05"},
    {Target::Response, "82 'type' 'Written' cd 00 00 05", "invalid type: integer `0`, expected field identifier"},
    {Target::Response, "91 'authok'", "unknown variant `authok`, expected " + kRespNames},
    {Target::Response, "'AuthOk'", "invalid type: string \"AuthOk\", expected internally tagged enum Response"},
    {Target::Response, "92 'SessionAttached' '00112233-4455-6677-8899-aabbccddeeff'", "= 92 'SessionAttached' U"},
    {Target::Response, "92 'SessionAttached' c4 0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee",
     "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
    {Target::Response, "94 'HistoryChunk' c4 02 41 ff 00 cd 10 00", "invalid type: byte array, expected a sequence"},
    {Target::Response, "95 'DaemonStatus' '0.1.3' 01 02 cf 00 00 00 01 00 00 00 00",
     "invalid value: integer `4294967296`, expected u32"},
    {Target::Response, "92 'SessionList' 90", "= 92 'SessionList' 90"},
    {Target::Response, "92 'SessionList' 91 05", "invalid type: integer `5`, expected struct SessionInfo"},
    {Target::Response, kCreated, "= " + kCreated},
    {Target::Response, "92 'SessionCreated' " + kRecord, "invalid type: sequence, expected a formatted UUID string"},

    // ---- Response::Error ----
    {Target::Response, kErrHead + "'Internal' 81 'reason' 'abc'", "= " + kErrHead + "'Internal' 91 'abc'"},
    {Target::Response, "82 'Internal' 91 'abc' 'type' 'Error'", "= " + kErrHead + "'Internal' 91 'abc'"},
    {Target::Response, kErrHead + "08 91 'abc'", "= " + kErrHead + "'Internal' 91 'abc'"},
    {Target::Response, "82 'type' 0c 'Internal' 91 'abc'", "= " + kErrHead + "'Internal' 91 'abc'"},
    {Target::Response, kErrHead + "'Internal' 82 'reason' 'abc' 'extra' 01", "= " + kErrHead + "'Internal' 91 'abc'"},
    {Target::Response, kErrHead + "'Internal' 81 00 'abc'", "= " + kErrHead + "'Internal' 91 'abc'"},
    {Target::Response, kErrHead + "'Internal' 81 01 'abc'", "missing field `reason`"},
    {Target::Response, kErrHead + "'Internal' 82 'reason' 'abc' 'reason' 'x'", "duplicate field `reason`"},
    {Target::Response, kErrHead + "'Internal' 81 c0 'abc'", "invalid type: unit value, expected field identifier"},
    {Target::Response, kErrHead + "'HostNotFound' 90",
     "invalid length 0, expected struct variant QuorlError::HostNotFound with 1 element"},
    {Target::Response, kErrHead + "'PermissionDenied' 92 'abc' 'x'", "invalid length 2, expected 1 element in sequence"},
    {Target::Response, kErrHead + "'PermissionDenied' 92 05 'x'", "invalid type: integer `5`, expected a string"},
    {Target::Response, kErrHead + "'PermissionDenied' 91 c4 01 ff", "invalid value: byte array, expected a string"},
    {Target::Response, kErrHead + "'internal' 91 'abc'", "unknown variant `internal`, expected " + kErrNames},
    {Target::Response, kErrHead + "09 91 'abc'", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
    {Target::Response, kErrHead + "ff 91 'abc'", "invalid type: integer `-1`, expected variant identifier"},
    {Target::Response, kErrHead + "cd 00 08 91 'abc'", "invalid type: integer `8`, expected variant identifier"},
    {Target::Response, kErrHead + "'Internal' 'abc'", "invalid type: string \"abc\", expected struct variant"},
    {Target::Response, "81 'type' 'Error'", "invalid value: map, expected map with a single key"},
    {Target::Response, "83 'type' 'Error' 'Internal' 91 'a' 'HostNotFound' 91 'b'",
     "invalid value: map, expected map with a single key"},
    {Target::Response, "91 'Error'", "invalid type: sequence, expected string or map"},
    {Target::Response, "92 'Error' 81 'Internal' 91 'a'", "invalid type: sequence, expected string or map"},
    {Target::Response, kErrHead + "'SessionExited' 91 'x'", "= " + kErrHead + "'SessionExited' 91 'x'"},

    // ---- events ----
    {Target::Event, "93 01 U 05", "= 93 'SessionExited' U 05"},
    {Target::Event, "93 'Output' U c4 02 68 69", "invalid type: byte array, expected a sequence"},
    {Target::Event, "93 'SessionExited' U c0", "invalid type: unit value, expected i32"},
    {Target::Event, "92 'SessionActivity' U",
     "invalid length 1, expected struct variant Event::SessionActivity with 3 elements"},
    {Target::Event, "94 'SessionActivity' U c0 c0", "= 94 'SessionActivity' U c0 c0"},
    {Target::Event, "94 'Output' U 90 00", "invalid length 3, expected 2 elements in sequence"},
    {Target::Event, "92 'Output' U", "invalid length 1, expected struct variant Event::Output with 2 elements"},
    {Target::Event, "83 'type' 'SessionActivity' 'session_id' U 'extra' 01", "= 94 'SessionActivity' U c0 c0"},
    {Target::Event, "82 'type' 'SessionExited' 'session_id' U", "missing field `exit_code`"},
    {Target::Event, "91 'output'", "unknown variant `output`, expected one of `Output`, `SessionExited`, `SessionActivity`"},
    {Target::Event, "05", "invalid type: integer `5`, expected internally tagged enum Event"},

    // ---- session records ----
    {Target::Info, kRecord, "= " + kRecord},
    {Target::Info, record("'00112233-4455-6677-8899-aabbccddeeff'", "'running'"), "= " + kRecord},
    {Target::Info, record("c4 0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee", "'running'"),
     "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
    {Target::Info, "9b" + kRecord.substr(2, kRecord.size() - 5), "invalid length 11, expected struct SessionInfo with 12 elements"},
    {Target::Info, "9d" + kRecord.substr(2) + " 00", "invalid length 13, expected 12 elements in sequence"},
    {Target::Info, record("U", "'running'", "c0 c0 90"), "= " + record("U", "'running'", "c0 c0 90")},
    {Target::Info, record("U", "'Exited'"), "unknown variant `Exited`, expected " + kStatusNames},
    {Target::Info, record("U", "'exited'"), "= " + record("U", "'exited'")},
    {Target::Info, record("U", "02"), "invalid type: integer `2`, expected string or map"},
    {Target::Info, record("U", "81 02 c0"), "= " + record("U", "'exited'")},
    {Target::Info, record("U", "81 'suspended' 80"), "= " + record("U", "'suspended'")},
    {Target::Info, record("U", "81 c4 04 69 64 6c 65 c0"), "= " + record("U", "'idle'")},
    {Target::Info, record("U", "81 04 c0"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {Target::Info, record("U", "81 cd 00 02 c0"), "invalid type: integer `2`, expected variant identifier"},
    {Target::Info, record("U", "80"), "invalid value: map, expected map with a single key"},
    {Target::Info, record("U", "82 'idle' c0 'exited' c0"), "invalid value: map, expected map with a single key"},
    {Target::Info, record("U", "c4 07 72 75 6e 6e 69 6e 67"), "invalid type: byte array, expected string or map"},
    {Target::Info, record("U", "'running'", "ce 00 00 00 01 d0 80 91 'x'"),
     "= " + record("U", "'running'", "01 d0 80 91 'x'")},
    {Target::Info, record("U", "'running'", "cf 00 00 00 01 00 00 00 00 c0 90"),
     "invalid value: integer `4294967296`, expected u32"},
    {Target::Info,
     "8b 'id' U 'name' 'dev' 'host_id' 'local' 'shell' '/bin/zsh' 'status' 'running' 'kind' 91 'Shell' 'created_at'" +
         kTime + "'last_activity'" + kTime + "'pid' cd 10 92 'tags' 90 'x' 01",
     "= " + kRecord},
    {Target::Info,
     "8a 'id' U 'name' 'dev' 'host_id' 'local' 'shell' '/bin/zsh' 'status' 'running' 'kind' 91 'Shell' 'created_at'" +
         kTime + "'last_activity'" + kTime + "'pid' cd 10 92 'cwd' c0",
     "missing field `tags`"},
    {Target::Info, "9c U 'dev' 'local' '/bin/zsh' c0 'running' 91 'Shell' c4 01 41" + kTime + "c0 c0 90",
     "invalid type: byte array, expected an RFC 3339 formatted date and time string"},
    {Target::Info, "9c U 'dev' 'local' '/bin/zsh' c0 'running' 91 'Shell' '2025-01-02T03:04:05'" + kTime + "c0 c0 90",
     "invalid value: string \"2025-01-02T03:04:05\", expected an RFC 3339 date-time"},
    {Target::Info, "05", "invalid type: integer `5`, expected struct SessionInfo"},
};

}  // namespace

// Runs each row through run() and compares strings. Values are compared as hex of the encoded
// bytes, so spacing and notation in the table do not matter.
TEST(Decode, Table) {
    for (const auto& c : kCases) {
        // A copy, because the table is const and value rows are rewritten before the comparison.
        std::string expect = c.expect;
        // Translates the notation after the mark into bytes and then hex, the same shape that
        // run() produces. Error texts lack the mark and are left as they are.
        if (expect.starts_with("= ")) expect = "= " + to_hex(mp(expect.substr(2)));
        // EXPECT lets the remaining rows run after a mismatch. The input is printed because rows
        // have no names of their own.
        EXPECT_EQ(run(c), expect) << "input: " << c.input;
    }
}

// Checks both sides of the nesting limit, and a depth far beyond it, which must also end in an
// ordinary error however long the chain of arrays is.
TEST(Decode, NestingLimit) {
    // 1024 nested arrays are read (and refused as a tag); one more is too deep.
    for (std::size_t depth : {std::size_t{1024}, std::size_t{1025}, std::size_t{100000}}) {
        // 0x91 opens an array of one element, so a run of these bytes nests that many arrays
        // inside each other.
        std::vector<std::uint8_t> in(depth, 0x91);
        // Fills the innermost array. Without it the input would be cut short, and a read error
        // could hide the one being tested.
        in.push_back(0x00);
        auto r = decode_request(in);
        ASSERT_FALSE(r.ok());
        // At 1024 the nesting is accepted and the complaint is about an array standing where the
        // tag should be. From 1025 on, the depth itself is the reason.
        EXPECT_EQ(r.error().message(), depth <= 1024 ? "invalid type: sequence, expected variant identifier"
                                                     : "depth limit exceeded");
    }
}

// Numeric fields are judged by value and not by width, unlike the field keys in the table, where
// some widths are refused.
TEST(Decode, AnyIntegerFormThatFitsIsAccepted) {
    // Every width of 5 reads as the same u64, signed or unsigned marker.
    for (const char* five : {"05", "cc 05", "cd 00 05", "ce 00 00 00 05", "cf 00 00 00 00 00 00 00 05", "d0 05",
                             "d1 00 05", "d2 00 00 00 05", "d3 00 00 00 00 00 00 00 05"}) {
        // 05 alone is the one-byte form, cc to cf mark unsigned integers of 8, 16, 32 and 64 bits,
        // and d0 to d3 the signed ones. 92 counts the tag and this single field.
        auto r = decode_response(mp(std::string("92 'Written' ") + five));
        // Stops before the result is dereferenced on an error, and prints the form that failed.
        ASSERT_TRUE(r.ok()) << five << ": " << r.error().message();
        EXPECT_EQ(r->get_if<Response::Written>()->bytes, 5u);
    }
}

// Each round builds an Output event by hand and uses it four ways: through the general decoder,
// through append_output_data, cut short or lengthened, and with one element out of range. The
// general decoder must accept wider integer forms that the fast path refuses.
TEST(Decode, LongByteVectorsInAnyIntegerForm) {
    // Long data arrays are read 64 wire bytes at a time; elements in other
    // integer forms, markers at block edges and cuts anywhere must still
    // come out exactly as element-wise reading would.
    std::mt19937 rng(99);
    // The generator has a fixed seed and is used without library distributions, so a failing round
    // comes back with the same data, and the round number in the message is enough to find it.
    for (int round = 0; round < 200; ++round) {
        // From 1 to 700 elements, never none, since the size is used as a divisor below. Sizes up
        // to 15 get a one-byte array header and larger ones a longer header. In even rounds about
        // a third of the bytes are forced to 0xcc, which is also the marker for an 8-bit integer,
        // so the wire holds cc cc pairs where a marker and its data look alike.
        std::vector<std::uint8_t> data(1 + rng() % 700);
        // Every other round mostly text, with long runs of plain bytes.
        for (auto& b : data)
            b = round % 2   ? (rng() % 97 == 0 ? static_cast<std::uint8_t>(0x80 | rng()) : rng() % 0x80)
                : rng() % 3 == 0 ? 0xcc
                                 : static_cast<std::uint8_t>(rng());
        // Everything before the data array. It is kept apart because the out-of-range input starts
        // from it too and the cut position is measured from its end.
        const auto head = mp("93 'Output' U");
        std::vector<std::uint8_t> wire = head;
        // The writer appends to wire, and the inserts in the loop go to the same vector, so the
        // two can take turns.
        quorl::protocol::msgpack::Writer w(wire);
        w.array_header(static_cast<std::uint32_t>(data.size()));
        // An index equal to the size means that no element is widened, as k never gets there. Only
        // every fourth round picks a real one, and those rounds are even, so the wide forms fall
        // among the random bytes and not the text-like ones.
        const std::size_t odd = round % 4 == 0 ? rng() % data.size() : data.size();  // one element in a wider form
        for (std::size_t k = 0; k < data.size(); ++k) {
            if (k == odd) {
                // The unsigned 16-bit form of the same value. The element count in the header
                // stays right; only the wire grows.
                wire.insert(wire.end(), {0xcd, 0x00, data[k]});
            } else if (k == odd + 1 && round % 8 == 0) {
                // The signed 16-bit form. The zero high byte keeps values from 0x80 up positive,
                // where the signed 8-bit form would make them negative. When the widened element
                // is the last one, there is no neighbour to write this way.
                wire.insert(wire.end(), {0xd1, 0x00, data[k]});
            } else {
                // Writes the short form: a single byte below 0x80, and cc followed by the byte
                // from 0x80 up. Elements thus differ in length, and their markers land at changing
                // places in the 64-byte blocks.
                w.uint(data[k]);
            }
        }
        auto ev = decode_event(wire);
        // Has to stop the test on failure, since the following lines dereference the event.
        ASSERT_TRUE(ev.ok()) << round << ": " << ev.error().message();
        ASSERT_EQ(ev->get_if<Event::Output>()->data, data) << round;
        // The fast path takes the written form only and leaves the rest to
        // the decoder, its buffer untouched; it appends to what is there.
        std::vector<std::uint8_t> fast{'x'};
        // True when no element was widened, which is exactly when the fast path is expected to
        // take the input.
        const bool written_form = odd == data.size();
        ASSERT_EQ(append_output_data(wire, fast), written_form) << round;
        if (written_form) {
            // Skips the 'x' that was in the buffer beforehand; what follows it must be the data
            // and nothing else.
            ASSERT_EQ(std::vector<std::uint8_t>(fast.begin() + 1, fast.end()), data) << round;
            // Encoding the decoded event must give back the same bytes. This shows that the
            // hand-built wire really is the encoder's form, so the fast path is being tried on
            // what a sender using the encoder would produce.
            ASSERT_EQ(wire, encode_event(Event::Output{ev->get_if<Event::Output>()->session_id, data})) << round;
        } else {
            // After a refusal not even a first part of the data may be left behind, or a caller
            // that then turns to the general decoder would end up with those bytes twice.
            ASSERT_EQ(fast, std::vector<std::uint8_t>{'x'}) << round;
        }

        // Any cut: an I/O error, never a value.
        const std::size_t cut = head.size() + 1 + rng() % (wire.size() - head.size() - 1);
        auto truncated = decode_event(std::span(wire).first(cut));
        ASSERT_FALSE(truncated.ok()) << round;
        // Shared by the refusals that follow, none of which should add to it.
        std::vector<std::uint8_t> none;
        EXPECT_FALSE(append_output_data(std::span(wire).first(cut), none));
        EXPECT_TRUE(none.empty());
        std::vector<std::uint8_t> longer = wire;
        // One byte past a complete event. The table shows the request decoder ignoring bytes after
        // its value, but the fast path must refuse them.
        longer.push_back(0x00);
        EXPECT_FALSE(append_output_data(longer, none));
        // Only the start is compared, because a cut can fall before a marker or inside the data
        // after it, and the message names whichever was being read.
        EXPECT_TRUE(truncated.error().message().starts_with("IO error while reading")) << truncated.error().message();

        // An out-of-range element anywhere is named.
        std::vector<std::uint8_t> bad = head;
        quorl::protocol::msgpack::Writer wb(bad);
        wb.array_header(static_cast<std::uint32_t>(data.size()));
        // Any position may be hit, the first and last included, so the bad element also turns up
        // deep inside a long run of good ones.
        const std::size_t at = rng() % data.size();
        // 256 is the first value that does not fit a byte. The rest of the array stays valid, so
        // the error can only come from this element.
        for (std::size_t k = 0; k < data.size(); ++k) wb.uint(k == at ? 256 : data[k]);
        EXPECT_EQ(decode_event(bad).error().message(), "invalid value: integer `256`, expected u8") << round;
        // The fast path gives only a yes or no; the message naming the value comes from the
        // general decoder.
        EXPECT_FALSE(append_output_data(bad, none));
    }
}

// A refusal must leave the buffer empty for each shape. Two of the inputs claim more than they
// hold: dd 00 00 10 00 announces 4096 elements and 92 announces two, yet a single one follows. The
// last input ends before the array header.
TEST(Decode, OutputFastPathRefusesOtherShapes) {
    // Another event, the map form, another id form, a count past the end:
    // all left to the general decoder.
    for (const char* in : {"93 'SessionExited' U 07", "82 a4 'type' 'Output' a4 'data' 91 01", "93 'Output' c0 91 01",
                           "93 'Output' U dd 00 00 10 00 01", "93 'Output' U 92 01", "93 'Output' U"}) {
        // A fresh buffer for each input, so that stray bytes can be blamed on the input named in
        // the message.
        std::vector<std::uint8_t> out;
        EXPECT_FALSE(append_output_data(mp(in), out)) << in;
        EXPECT_TRUE(out.empty()) << in;
    }
    std::vector<std::uint8_t> out;
    // An empty data array counts as taken although nothing is appended. Callers have to look at
    // the returned value, since an empty buffer does not tell success from refusal.
    EXPECT_TRUE(append_output_data(mp("93 'Output' U 90"), out));
    EXPECT_TRUE(out.empty());
    // 7f is the largest value written as a single byte, and ff needs the cc marker, so three wire
    // bytes yield two data bytes. The buffer is still empty from the call before, which is why the
    // comparison can expect just these two.
    EXPECT_TRUE(append_output_data(mp("93 'Output' U 92 7f cc ff"), out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x7f, 0xff}));
}
