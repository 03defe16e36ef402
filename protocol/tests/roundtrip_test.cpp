// Generated messages and records survive encode then decode unchanged, in
// frames fed to the stream reader in arbitrary pieces.
#include <gtest/gtest.h>

#include "generate.hpp"
#include "hex.hpp"

using namespace quorl::protocol;
using quorl::test::Generator;

// Each pass sends one request, response, event and record through its own encoder and decoder. The
// first mismatch stops the test, and k in the message tells which pass it was.
TEST(RoundTrip, RequestsResponsesEventsRecords) {
    Generator gen(20250102);
    for (int k = 0; k < 3000; ++k) {
        Request req = gen.request();
        auto req_bytes = encode_request(req).value();
        auto req_back = decode_request(req_bytes);
        // The streamed text is evaluated only when the assertion fails, so error() isn't called on
        // a good result.
        ASSERT_TRUE(req_back.ok()) << k << ": " << req_back.error().message();
        ASSERT_EQ(*req_back, req) << k << " " << req.variant_name();

        Response resp = gen.response();
        auto resp_bytes = encode_response(resp).value();
        auto resp_back = decode_response(resp_bytes);
        ASSERT_TRUE(resp_back.ok()) << k << ": " << resp_back.error().message();
        ASSERT_EQ(*resp_back, resp) << k << " " << resp.variant_name();

        Event ev = gen.event();
        auto ev_back = decode_event(encode_event(ev));
        ASSERT_TRUE(ev_back.ok()) << k << ": " << ev_back.error().message();
        ASSERT_EQ(*ev_back, ev) << k << " " << ev.variant_name();

        SessionInfo info = gen.info();
        auto info_back = decode_session_info(encode_session_info(info).value());
        ASSERT_TRUE(info_back.ok()) << k << ": " << info_back.error().message();
        ASSERT_EQ(*info_back, info) << k;
        // Even passes use the indented JSON form and odd ones the compact form, so the reader has
        // to accept both.
        auto json_back = session_info_from_json_text(session_info_to_json_text(info, k % 2 == 0).value());
        ASSERT_TRUE(json_back.ok()) << k << ": " << json_back.error().message();
        ASSERT_EQ(*json_back, info) << k;
    }
}

TEST(RoundTrip, FramesThroughTheStreamReader) {
    Generator gen(7);
    std::vector<Frame> sent;
    std::vector<std::uint8_t> stream;
    for (std::uint32_t id = 1; id <= 300; ++id) {
        // Ids 1, 2 and 3 give a request, a response and an event, and so on in turn: 100 of each.
        // Events take no id.
        Frame f = id % 3 == 0 ? Frame::event(gen.event()).value()
                  : id % 3 == 1 ? Frame::request(id, gen.request()).value()
                                : Frame::response(id, gen.response()).value();
        auto wire = f.encode();
        // The prefix counts the bytes after it, not its own four: a frame of nine bytes on the
        // wire says 5.
        ASSERT_EQ(read_frame_length(std::span<const std::uint8_t, 4>(wire.data(), 4)), wire.size() - 4);
        stream.insert(stream.end(), wire.begin(), wire.end());
        sent.push_back(std::move(f));
    }
    FrameReader reader;
    std::vector<Frame> got;
    for (std::size_t pos = 0; pos < stream.size();) {
        // The added 1 keeps a piece from being empty, so the loop advances, and min keeps the last
        // piece inside the stream.
        std::size_t n = std::min(stream.size() - pos, 1 + gen.pick(5000));
        reader.feed(std::span(stream).subspan(pos, n));
        pos += n;
        // One piece may complete several frames or none, so the reader is drained after every
        // feed. An empty optional means no whole frame is waiting; a refused frame comes back as a
        // failed Result inside it.
        while (auto f = reader.next()) {
            ASSERT_TRUE(f->ok()) << f->error().display();
            got.push_back(std::move(*f).value());
        }
    }
    // A remainder would mean the reader and the writer disagree on where the last frame ends.
    EXPECT_EQ(reader.buffered(), 0u);
    // Must stop the test on a mismatch, because the loop below indexes sent by positions in got.
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], sent[k]);
}

TEST(FrameReader, RefusesLengthsOutsideItsBounds) {
    using quorl::test::hex;
    // The second row is one byte over 16 MiB and the third, 0x0401, one over 1024. Both hold just
    // the prefix, so the refusal can't wait for the body. With no maximum set, length 4 passes the
    // bounds check and is refused while decoding instead.
    struct {
        std::optional<std::uint32_t> max;
        std::vector<std::uint8_t> bytes;
        const char* error;  // null: one good frame
    } cases[] = {
        {kMaxFrameLength, hex("00 00 00 04 01 00 00 00"), "frame length 4 out of bounds"},
        {kMaxFrameLength, hex("01 00 00 01"), "frame length 16777217 out of bounds"},
        {kMaxAuthFrameLength, hex("00 00 04 01"), "frame length 1025 out of bounds"},
        {kMaxFrameLength, hex("00 00 00 05 09 00 00 00 00"), "invalid frame type: 9"},
        {std::nullopt, hex("00 00 00 04 01 00 00 00"), "frame too short"},
        {kMaxFrameLength, hex("00 00 00 05 03 00 00 00 00"), nullptr},
    };
    for (auto& c : cases) {
        FrameReader r(c.max);
        r.feed(c.bytes);
        auto f = r.next();
        ASSERT_TRUE(f.has_value());
        if (!c.error) {
            EXPECT_TRUE(f->ok());
            EXPECT_FALSE(r.next().has_value());
            continue;
        }
        ASSERT_FALSE(f->ok());
        EXPECT_EQ(f->error().text(), c.error);
        // The stream is lost: later calls keep failing.
        r.feed(hex("00 00 00 05 01 00 00 00 00"));
        // The bytes just fed carry length 5, which the good row above also uses, so a failure here
        // comes from the earlier error and not from this frame.
        auto again = r.next();
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->ok());
    }
}
