// Every worked byte vector of the wire format: produced byte for byte, and
// decoded back to an equal value.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "samples.hpp"
#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;
using quorl::test::bytes;
using quorl::test::cat;
using quorl::test::hex;
using quorl::test::to_hex;

namespace {

// All sixteen bytes differ, so a dropped, repeated or swapped byte shows up in the hex comparison.
const Uuid kId = Uuid(Uuid::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                  0xdd, 0xee, 0xff});
// kId as the wire carries it: c4 opens a binary value, 10 is its length of 16, then the raw bytes,
// 18 in total. An id inside an error message travels as text instead, as ErrorReplies shows.
const auto U = hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");

SessionInfo dev_record() { return quorl::test::dev_session(); }

// Encodes to exactly `wire` and decodes from it to the same message.
template <class Message, class Encode, class Decode>
void expect_wire(const Message& m, const std::vector<std::uint8_t>& wire, Encode encode, Decode decode) {
    auto enc = encode(m);
    // ASSERT_TRUE returns from this helper alone: a failed encode is not dereferenced below, and
    // the calling test goes on with its next vector.
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    // Compared as hex text so that a mismatch prints readable bytes next to the variant's name.
    EXPECT_EQ(to_hex(*enc), to_hex(wire)) << m.variant_name();
    // Decodes the handwritten bytes, not the encoder's output, so a mistake shared by encoder and
    // decoder can't cancel itself out.
    auto dec = decode(wire);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(*dec, m);
}

void expect_request(const Request& r, const std::vector<std::uint8_t>& wire) {
    expect_wire(r, wire, [](const Request& m) { return encode_request(m); },
                [](const std::vector<std::uint8_t>& w) { return decode_request(w); });
}

// Error replies pass through here too: a QuorlError given as the argument converts to a Response.
void expect_response(const Response& r, const std::vector<std::uint8_t>& wire) {
    expect_wire(r, wire, [](const Response& m) { return encode_response(m); },
                [](const std::vector<std::uint8_t>& w) { return decode_response(w); });
}

void expect_event(const Event& e, const std::vector<std::uint8_t>& wire) {
    // encode_event returns the bytes themselves, with no result to test for failure, so events
    // can't go through expect_wire.
    EXPECT_EQ(to_hex(encode_event(e)), to_hex(wire)) << e.variant_name();
    auto dec = decode_event(wire);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(*dec, e);
}

}  // namespace

TEST(Vectors, Requests) {
    // A message is an array with the variant name first and its fields after it in order. Here 91
    // is an array of one and ab a string of 11 bytes, "SessionList".
    expect_request(Request::SessionList{}, hex("91 ab 53 65 73 73 69 6f 6e 4c 69 73 74"));
    expect_request(Request::Ping{}, hex("91 a4 50 69 6e 67"));
    // Four elements: name, id, 120 as 78 and 40 as 28. Integers up to 127 are their own single
    // byte.
    expect_request(Request::SessionResize{kId, 120, 40},
                   cat({hex("94 ad 53 65 73 73 69 6f 6e 52 65 73 69 7a 65"), U, hex("78 28")}));
    // An absent optional is written as nil (c0) and keeps its place, so the array has three
    // elements with or without a value.
    expect_request(Request::SessionKill{kId, std::nullopt},
                   cat({hex("93 ab 53 65 73 73 69 6f 6e 4b 69 6c 6c"), U, hex("c0")}));
    expect_request(Request::SessionKill{kId, 15}, cat({hex("93 ab 53 65 73 73 69 6f 6e 4b 69 6c 6c"), U, hex("0f")}));
    // Payload bytes go out as an array of integers (93, then three elements), not in the binary
    // form used for the id.
    expect_request(Request::SessionWrite{kId, {0x6c, 0x73, 0x0d}},
                   cat({hex("93 ac 53 65 73 73 69 6f 6e 57 72 69 74 65"), U, hex("93 6c 73 0d")}));
    // 65536 is the first value too large for 16 bits, so it takes ce and four bytes, high byte
    // first.
    expect_request(Request::SessionAttach{kId, 65536},
                   cat({hex("93 ad 53 65 73 73 69 6f 6e 41 74 74 61 63 68"), U, hex("ce 00 01 00 00")}));
    expect_request(Request::SessionAttachTerminal{kId, 0},
                   cat({hex("93 b5"), bytes("SessionAttachTerminal"), U, hex("00")}));
    expect_request(Request::SessionHistory{kId, 0, 4096},
                   cat({hex("94 ae 53 65 73 73 69 6f 6e 48 69 73 74 6f 72 79"), U, hex("00 cd 10 00")}));
    // Short strings hold their length in the first byte, up to 31. A token of 64 characters needs
    // d9 and a length byte, 40.
    const std::string token(64, 'a');
    expect_request(Request::Auth{quorl::Secret(token)}, cat({hex("92 a4"), bytes("Auth"), hex("d9 40"), bytes(token)}));
}

TEST(Vectors, SessionCreateDefaultAndLang) {
    // 98 counts the name and seven fields: three nils, an empty map (80), the kind as an array
    // holding "Shell", then 80 columns (50) and 24 rows (18).
    const auto def = hex("98 ad 53 65 73 73 69 6f 6e 43 72 65 61 74 65 c0 c0 c0 80 91 a5 53 68 65 6c 6c 50 18");
    // Checks the vector itself, so a slip in the typed hex is not blamed on the codec.
    ASSERT_EQ(def.size(), 28u);
    expect_request(Request::SessionCreate{SessionCreate{}}, def);

    SessionCreate lang;
    lang.env["LANG"] = "en_US.UTF-8";
    expect_request(Request::SessionCreate{lang},
                   hex("98 ad 53 65 73 73 69 6f 6e 43 72 65 61 74 65 c0 c0 c0"
                       "81 a4 4c 41 4e 47 ab 65 6e 5f 55 53 2e 55 54 46 2d 38"
                       "91 a5 53 68 65 6c 6c 50 18"));

    // cols 200 and 300 take cc and cd; an Agent kind is a two-element array.
    SessionCreate wide;
    // 200 is past 127 and becomes cc c8; 300 is past 255 and becomes cd 01 2c.
    wide.cols = 200;
    wide.rows = 300;
    wide.kind = SessionKind::agent("codex");
    expect_request(Request::SessionCreate{wide},
                   hex("98 ad 53 65 73 73 69 6f 6e 43 72 65 61 74 65 c0 c0 c0 80"
                       "92 a5 41 67 65 6e 74 a5 63 6f 64 65 78 cc c8 cd 01 2c"));
}

TEST(Vectors, SessionInfoRecord) {
    // Twelve fields (9c). The string prefixes carry the lengths: b4 is a time of 20 characters
    // without a fraction, b8 one of 24 with milliseconds. Near the end, cd 10 92 is 4242, followed
    // by nil and an empty array.
    const auto wire = cat({hex("9c"), U, hex("a3 64 65 76 a5 6c 6f 63 61 6c a8 2f 62 69 6e 2f 7a 73 68 c0"),
                           hex("a7 72 75 6e 6e 69 6e 67 91 a5 53 68 65 6c 6c b4"), bytes("2025-01-02T03:04:05Z"),
                           hex("b8"), bytes("2025-01-02T03:04:05.250Z"), hex("cd 10 92 c0 90")});
    ASSERT_EQ(wire.size(), 105u);
    // The bare record has no variant name, which expect_wire prints, so both directions are
    // spelled out here.
    auto enc = encode_session_info(dev_record());
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(to_hex(*enc), to_hex(wire));
    auto dec = decode_session_info(wire);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(*dec, dev_record());

    // As SessionCreated: the name then the twelve fields in one array of 13.
    std::vector<std::uint8_t> created = cat({hex("9d ae"), bytes("SessionCreated")});
    // Skips the record's own 9c: its fields sit directly in the outer array, whose 9d already
    // counts them along with the name.
    created.insert(created.end(), wire.begin() + 1, wire.end());
    expect_response(Response::SessionCreated{dev_record()}, created);

    // As an element of SessionList, the plain record.
    expect_response(Response::SessionList{{dev_record()}}, cat({hex("92 ab"), bytes("SessionList"), hex("91"), wire}));
}

TEST(Vectors, Responses) {
    expect_response(Response::AuthOk{}, hex("91 a6 41 75 74 68 4f 6b"));
    expect_response(Response::Written{5}, hex("92 a7 57 72 69 74 74 65 6e 05"));
    expect_response(Response::Written{300}, hex("92 a7 57 72 69 74 74 65 6e cd 01 2c"));
    expect_response(Response::SessionAttached{kId}, cat({hex("92 af"), bytes("SessionAttached"), U}));
    // An empty list is still a field, so the header stays 92 and 90 stands for the list.
    expect_response(Response::SessionList{}, hex("92 ab 53 65 73 73 69 6f 6e 4c 69 73 74 90"));
    // Array headers count elements, not bytes: 0xff needs two bytes (cc ff), yet the data is still
    // an array of two.
    expect_response(Response::HistoryChunk{{0x41, 0xff}, 0, 4096},
                    hex("94 ac 48 69 73 74 6f 72 79 43 68 75 6e 6b 92 41 cc ff 00 cd 10 00"));
    expect_response(Response::HistoryChunk{{}, 7, 7}, hex("94 ac 48 69 73 74 6f 72 79 43 68 75 6e 6b 90 07 07"));
    expect_response(Response::Pong{3600, 2}, hex("93 a4 50 6f 6e 67 cd 0e 10 02"));
    expect_response(Response::DaemonStatus{"0.1.3", 3600, 2, 4242},
                    cat({hex("95 ac"), bytes("DaemonStatus"), hex("a5 30 2e 31 2e 33 cd 0e 10 02 cd 10 92")}));
    for (auto [variant, name] : {std::pair{Response(Response::SessionDetached{}), "SessionDetached"},
                                 {Response(Response::Resized{}), "Resized"},
                                 {Response(Response::SessionKilled{}), "SessionKilled"},
                                 {Response(Response::SessionRenamed{}), "SessionRenamed"}}) {
        // a0 combined with the length is the short string prefix, valid below 32 bytes: "Resized"
        // has 7 letters and gives a7.
        std::vector<std::uint8_t> w{0x91, static_cast<std::uint8_t>(0xa0 | std::strlen(name))};
        expect_response(variant, cat({w, bytes(name)}));
    }
}

TEST(Vectors, ErrorReplies) {
    // Errors are a map of two pairs (82), not an array. The first pair is "type" with "Error"; the
    // second has the error's name as key and an array of its fields as value.
    const auto head = hex("82 a4 74 79 70 65 a5 45 72 72 6f 72");
    expect_response(QuorlError::session_not_found("abc"), cat({head, hex("af"), bytes("SessionNotFound"),
                                                               hex("91 a3 61 62 63")}));
    auto denied = cat({head, hex("b0"), bytes("PermissionDenied"), hex("91 b5"), bytes("Authentication failed")});
    ASSERT_EQ(denied.size(), 52u);
    expect_response(QuorlError::permission_denied("Authentication failed"), denied);
    // 32 bytes or more take the d9 form.
    expect_response(QuorlError::session_not_found(kId.to_string()),
                    cat({head, hex("af"), bytes("SessionNotFound"), hex("91 d9 24"), bytes(kId.to_string())}));
    expect_response(QuorlError::internal(""), cat({head, hex("a8 49 6e 74 65 72 6e 61 6c 91 a0")}));
}

TEST(Vectors, Events) {
    auto hi = cat({hex("93 a6 4f 75 74 70 75 74"), U, hex("92 68 69")});
    ASSERT_EQ(hi.size(), 29u);
    expect_event(Event::Output{kId, {'h', 'i'}}, hi);
    expect_event(Event::Output{kId, {0x41, 0xff}}, cat({hex("93 a6 4f 75 74 70 75 74"), U, hex("92 41 cc ff")}));
    expect_event(Event::Output{kId, {}}, cat({hex("93 a6 4f 75 74 70 75 74"), U, hex("90")}));

    // Shared start of the exit vectors, 33 bytes long; the exit code that follows is the part that
    // varies.
    auto exited = cat({hex("93 ad"), bytes("SessionExited"), U});
    auto e0 = cat({exited, hex("00")});
    ASSERT_EQ(e0.size(), 34u);
    expect_event(Event::SessionExited{kId, 0}, e0);
    // Signed integers: -1, 200, -33, -200.
    expect_event(Event::SessionExited{kId, -1}, cat({exited, hex("ff")}));
    // A positive code takes the unsigned form although the field is signed, so 200 fits in cc c8.
    expect_event(Event::SessionExited{kId, 200}, cat({exited, hex("cc c8")}));
    // One byte reaches down to -32. -33 is the first to need d0, and -200 no longer fits 8 bits
    // and takes d1 with two bytes.
    expect_event(Event::SessionExited{kId, -33}, cat({exited, hex("d0 df")}));
    expect_event(Event::SessionExited{kId, -200}, cat({exited, hex("d1 ff 38")}));

    auto act = cat({hex("94 af"), bytes("SessionActivity"), U, hex("c0 c0")});
    ASSERT_EQ(act.size(), 37u);
    expect_event(Event::SessionActivity{kId, std::nullopt, std::nullopt}, act);
    expect_event(Event::SessionActivity{kId, "/tmp", "vim"},
                 cat({hex("94 af"), bytes("SessionActivity"), U, hex("a4"), bytes("/tmp"), hex("a3"), bytes("vim")}));
    // Carries the id, unlike the reply of the same name, which is the name alone. The bytes depend
    // on which of the two types is encoded.
    expect_event(Event::SessionDetached{kId}, cat({hex("92 af"), bytes("SessionDetached"), U}));
}

TEST(Vectors, SessionKindForms) {
    // The same bytes stand for the kind inside SessionCreate and SessionInfo above.
    EXPECT_EQ(to_hex(encode_session_kind(SessionKind::shell())), "91 a5 53 68 65 6c 6c");
    EXPECT_EQ(to_hex(encode_session_kind(SessionKind::agent("codex"))), "92 a5 41 67 65 6e 74 a5 63 6f 64 65 78");
}
