/*
 * Pins the frame format byte for byte and checks that decoding undoes encoding. An encoded frame
 * is a four-byte big-endian length, a type byte, a four-byte big-endian id and the payload.
 * Decoding takes only what follows the length, so the round trips skip the first four bytes;
 * malformed bodies must yield an internal error with an exact text.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "quorl/protocol/frame.hpp"

using namespace quorl::protocol;
using quorl::test::hex;

TEST(Frame, PingWithId7) {
    auto frame = Frame::request(7, Request::Ping{});
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->kind, FrameKind::Request);
    EXPECT_EQ(frame->payload, hex("91 a4 50 69 6e 67"));
    auto wire = frame->encode();
    // The length leaves out its own four bytes: one type byte, four id bytes and six payload bytes
    // make 0x0b, or 11.
    EXPECT_EQ(wire, hex("00 00 00 0b 01 00 00 00 07 91 a4 50 69 6e 67"));
    auto back = Frame::decode(std::span(wire).subspan(4));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *frame);
}

TEST(Frame, EmptyPayloadIsNineBytes) {
    Frame f{FrameKind::Response, 1, {}};
    auto wire = f.encode();
    ASSERT_EQ(wire.size(), 9u);
    EXPECT_EQ(wire, hex("00 00 00 05 02 00 00 00 01"));
    auto back = Frame::decode(std::span(wire).subspan(4));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->payload.empty());
    EXPECT_EQ(back->id, 1u);
}

TEST(Frame, DecodeFailures) {
    struct Case {
        std::vector<std::uint8_t> body;
        const char* reason;
    } cases[] = {
        {{}, "frame too short"},
        {hex("01 00 00 00"), "frame too short"},
        {hex("00 00 00 00 07 91"), "invalid frame type: 0"},
        {hex("04 00 00 00 07"), "invalid frame type: 4"},
        {hex("ff ff ff ff ff 00"), "invalid frame type: 255"},
    };
    for (const auto& c : cases) {
        // Four bytes fail on length even with a valid type, while five get as far as the type
        // check. The type is reported as unsigned decimal, so 0xff reads 255.
        auto r = Frame::decode(c.body);
        ASSERT_FALSE(r.ok()) << c.reason;
        EXPECT_EQ(r.error().kind(), QuorlError::Kind::Internal);
        EXPECT_EQ(r.error().text(), c.reason);
        EXPECT_EQ(r.error().display(), std::string("internal error: ") + c.reason);
    }
}

TEST(Frame, EventAlwaysHasIdZero) {
    Uuid id = Uuid::random_v4();
    for (const Event& e : {Event(Event::Output{id, {1, 2, 3}}), Event(Event::SessionExited{id, 5}),
                           Event(Event::SessionActivity{id, "/tmp", std::nullopt})}) {
        auto f = Frame::event(e);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->id, 0u);
        EXPECT_EQ(f->kind, FrameKind::Event);
    }
}
