// Orchestrator registry and output buffers.
#include "registry/orchestrator.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace quorl::app;
using quorl::protocol::Uuid;

namespace {
// Makes a running sequence that from continues across chunks. The period 251 does not divide the
// ring size (131,072 % 251 is 50), so a byte left over from the previous round of the ring differs
// from the one that belongs there.
std::vector<std::uint8_t> counting_bytes(std::size_t n, std::size_t from = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) % 251);
    return v;
}
// Converts each char to its unsigned byte, so the bytes above 0x7F in the UTF-8 cases keep their
// bit pattern.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(OutputBuffer, KeepsTheNewestBytes) {
    OutputBuffer buf;
    auto big = counting_bytes(200'000);
    buf.push(big);
    ASSERT_EQ(buf.size(), 131'072u);
    EXPECT_EQ(buf.bytes(), std::vector<std::uint8_t>(big.end() - 131'072, big.end()));

    // Continues the sequence of big, so the ten new bytes must push out exactly the ten oldest.
    auto more = counting_bytes(10, 200'000);
    buf.push(more);
    auto kept = buf.bytes();
    ASSERT_EQ(kept.size(), 131'072u);
    // The oldest kept byte moves from index 68,928 of big to 68,938.
    EXPECT_EQ(kept.front(), big[200'000 - 131'072 + 10]);
    EXPECT_TRUE(std::equal(more.begin(), more.end(), kept.end() - 10));

    buf.push({});
    EXPECT_EQ(buf.bytes(), kept);

    OutputBuffer exact;
    // Exactly kMax bytes fill the ring in one append and bring the write position back to 0, the
    // border between filling and overwriting.
    exact.push(counting_bytes(131'072));
    EXPECT_EQ(exact.bytes(), counting_bytes(131'072));

    // Many odd-sized chunks across the wrap keep exactly the newest bytes.
    OutputBuffer chunks;
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0, from = 0; i < 200; ++i) {
        // Sizes run from 1 to 5000 without a regular step: 1, 2920, 839 and so on. The chunks
        // therefore meet the end of the ring at varying offsets.
        auto c = counting_bytes(1 + (i * 7919) % 5000, from);
        from += c.size();
        all.insert(all.end(), c.begin(), c.end());
        chunks.push(c);
        // Until the ring is full the buffer must hold everything pushed so far, after that only
        // the last 131,072 bytes.
        const std::size_t want = std::min<std::size_t>(all.size(), 131'072);
        ASSERT_EQ(chunks.bytes(), std::vector<std::uint8_t>(all.end() - static_cast<std::ptrdiff_t>(want), all.end()))
            << "after chunk " << i;
    }
    EXPECT_EQ(chunks.last_bytes(3), std::vector<std::uint8_t>(all.end() - 3, all.end()));
}

TEST(OutputBuffer, ReadLastDecodesLossily) {
    // n counts bytes, not characters, so a read may start inside a character. The last 2 bytes of
    // "a" plus the euro sign are 0x82 0xAC, which become two replacements, while the last 3 give
    // the whole sign. An n beyond the data returns all of it.
    struct Case {
        std::string data;
        std::size_t n;
        std::string want;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::vector<Case> cases = {
        {"hello", 32'768, "hello"},
        {"hello", 0, ""},
        {"hello", 3, "llo"},
        {"a" + euro, 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two stray continuation bytes
        {"a" + euro, 3, euro},
        {euro + "b", 4, euro + "b"},
        {"x\xE2\x82", 3, "x\xEF\xBF\xBD"},  // cut at the end: one replacement
        {"\xF0\x9F\x98\x80!", 5, "\xF0\x9F\x98\x80!"},
        {"\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\x1B[31mred\r\n", 100, "\x1B[31mred\r\n"},
    };
    for (const auto& c : cases) {
        OutputBuffer buf;
        buf.push(bytes(c.data));
        EXPECT_EQ(buf.read_last(c.n), c.want) << testing::PrintToString(c.data) << " n=" << c.n;
    }
}

TEST(OrchestratorState, RegistryOperations) {
    OrchestratorState state;
    const Uuid a = Uuid::random_v4(), b = Uuid::random_v4();

    // Neither call may create an entry for an id that is not registered.
    state.push_output(a, bytes("lost"));  // not registered
    state.set_status(a, "busy");
    EXPECT_EQ(state.size(), 0u);

    state.register_session(a, "one", "", "ws");
    state.push_output(a, bytes("out"));
    state.set_status(a, "busy");
    // A copy: later changes to the registry do not show in e, which is why it is fetched again
    // after the second registration.
    auto e = state.get(a).value();
    EXPECT_EQ(e.name, "one");
    EXPECT_EQ(e.host_id, "");
    EXPECT_EQ(e.workspace_id, "ws");
    EXPECT_EQ(e.output.read_last(100), "out");
    EXPECT_EQ(e.status, "busy");
    // An empty status is stored as it is and does not fall back to "idle".
    state.set_status(a, "");
    EXPECT_EQ(state.get(a)->status, "");

    // Registering again starts over.
    state.register_session(a, "two", "host-1", "");
    e = state.get(a).value();
    EXPECT_EQ(e.name, "two");
    EXPECT_EQ(e.host_id, "host-1");
    EXPECT_TRUE(e.output.empty());
    EXPECT_EQ(e.status, "idle");

    // b was never registered; removing it must leave the registry as it is.
    state.unregister(b);
    state.unregister(a);
    EXPECT_FALSE(state.contains(a));
    // Output that comes after the removal must not create the session again.
    state.push_output(a, bytes("late"));
    EXPECT_EQ(state.size(), 0u);
}
