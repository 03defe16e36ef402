// Random messages and records from a seeded engine, for round trips and the
// Python peer. Values stay within what the encoders accept (UTF-8 texts).
#pragma once

#include <random>
#include <string>
#include <vector>

#include "quorl/protocol/protocol.hpp"

namespace quorl::test {

// Every draw comes from one engine, so a value depends on the seed and on all draws made before
// it. Adding, removing or reordering a draw changes what the same seed produces from there on. The
// small builders feed the larger ones, with request(), response() and event() at the top.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    template <class Int>
    Int any() {
        // Mostly small values, sometimes the edges of the type.
        switch (pick(4)) {
        case 0: return std::numeric_limits<Int>::min();
        case 1: return std::numeric_limits<Int>::max();
        // The cast wraps negatives for unsigned types: -1 becomes 65535 as std::uint16_t, so this
        // branch also yields values just below the maximum.
        case 2: return static_cast<Int>(std::uniform_int_distribution<long long>(-300, 300)(rng_));
        default: return static_cast<Int>(rng_());
        }
    }
    // Uniform over 0 to n - 1. Needs n of at least 1, because n - 1 wraps to the largest size_t
    // for zero.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    std::string text() {
        static const char* pieces[] = {"a", "Z", " ", "é", "日本", "😀", "\"", "\\", "\n", "\0", "~", "{"};
        std::string s;
        // Counts pieces, not bytes: 40 to 339 one time in five, otherwise 0 to 11, so empty texts
        // occur. Pieces take one to six bytes each in UTF-8, and whole pieces keep the text valid.
        std::size_t n = pick(5) == 0 ? 40 + pick(300) : pick(12);
        for (std::size_t k = 0; k < n; ++k) {
            const char* p = pieces[pick(std::size(pieces))];
            // Building a string from the "\0" piece as a C string would stop at once and add
            // nothing, so the NUL byte is appended by count.
            s += (*p == '\0') ? std::string(1, '\0') : std::string(p);
        }
        return s;
    }
    std::optional<std::string> opt_text() { return coin() ? std::optional(text()) : std::nullopt; }
    std::vector<std::uint8_t> data() {
        // A quarter of the draws range up to 69,999 bytes, past the 65,535 that a 16-bit length
        // can hold; the rest stay below 64.
        std::vector<std::uint8_t> d(pick(4) == 0 ? pick(70000) : pick(64));
        for (auto& b : d) b = static_cast<std::uint8_t>(rng_());
        return d;
    }
    protocol::Uuid uuid() {
        protocol::Uuid::Bytes b;
        // All 128 bits are random, with no version or variant bits set, unlike Uuid::random_v4().
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return protocol::Uuid(b);
    }
    protocol::Timestamp timestamp() {
        std::int64_t n = static_cast<std::int64_t>(rng_());
        switch (pick(4)) {
        // Clears the last nine, six or three decimal digits, or none. The remainder takes the sign
        // of n, so this rounds toward zero and cannot overflow: -1,234,567,890 becomes
        // -1,000,000,000.
        case 0: n -= n % 1'000'000'000; break;
        case 1: n -= n % 1'000'000; break;
        case 2: n -= n % 1'000; break;
        default: break;
        }
        return protocol::Timestamp{n};
    }
    protocol::SessionKind kind() {
        return coin() ? protocol::SessionKind::shell() : protocol::SessionKind::agent(text());
    }
    protocol::EnvMap env() {
        protocol::EnvMap m;
        // Usually up to 3 entries, one time in eight up to 33. A repeated key, such as the empty
        // text, overwrites the earlier entry, so the map can end up smaller than n.
        for (std::size_t n = pick(4 + (pick(8) == 0 ? 30 : 0)); n > 0; --n) m[text()] = text();
        return m;
    }
    std::optional<std::filesystem::path> path() {
        return coin() ? std::optional<std::filesystem::path>("/" + text()) : std::nullopt;
    }

    protocol::SessionInfo info() {
        protocol::SessionInfo s;
        s.id = uuid();
        s.name = text();
        s.host_id = text();
        s.shell = text();
        s.cwd = path();
        // The bound is kept by hand: the cast yields only values 0 to 3, so a status added beyond
        // them is never generated until it is raised.
        s.status = static_cast<protocol::SessionStatus>(pick(4));
        s.kind = kind();
        s.created_at = timestamp();
        s.last_activity = timestamp();
        if (coin()) s.pid = any<std::uint32_t>();
        if (coin()) s.exit_code = any<std::int32_t>();
        for (std::size_t n = pick(4); n > 0; --n) s.tags.push_back(text());
        return s;
    }

    protocol::SessionCreate create() {
        protocol::SessionCreate c;
        c.name = opt_text();
        c.shell = opt_text();
        c.cwd = path();
        c.env = env();
        c.kind = kind();
        c.cols = any<std::uint16_t>();
        c.rows = any<std::uint16_t>();
        return c;
    }

    protocol::Request request() {
        using R = protocol::Request;
        // The default takes the last index, 12. A new request type needs both its own case and a
        // larger bound, or it is never drawn.
        switch (pick(13)) {
        case 0: return R::SessionCreate{create()};
        case 1: return R::SessionList{};
        case 2: return R::SessionAttach{uuid(), any<std::uint64_t>()};
        case 3: return R::SessionDetach{uuid()};
        case 4: return R::SessionWrite{uuid(), data()};
        case 5: return R::SessionResize{uuid(), any<std::uint16_t>(), any<std::uint16_t>()};
        case 6: return R::SessionKill{uuid(), coin() ? std::optional(any<std::int32_t>()) : std::nullopt};
        case 7: return R::SessionRename{uuid(), text()};
        case 8: return R::SessionHistory{uuid(), any<std::uint64_t>(), any<std::uint64_t>()};
        case 9: return R::Ping{};
        case 10: return R::DaemonStatus{};
        case 11: return R::SessionAttachTerminal{uuid(), any<std::uint64_t>()};
        default: return R::Auth{Secret(text())};
        }
    }

    protocol::QuorlError error() {
        // The bound comes from the enum's own count, so it needs no edit here when that count
        // changes.
        return protocol::QuorlError(static_cast<protocol::QuorlError::Kind>(pick(protocol::QuorlError::kind_count)),
                                    text());
    }

    protocol::Response response() {
        using R = protocol::Response;
        switch (pick(13)) {
        case 0: return R::SessionCreated{info()};
        case 1: {
            R::SessionList l;
            // Zero to three sessions, which includes the empty list.
            for (std::size_t n = pick(4); n > 0; --n) l.sessions.push_back(info());
            return l;
        }
        case 2: return R::SessionAttached{uuid()};
        case 3: return R::SessionDetached{};
        case 4: return R::Written{any<std::uint64_t>()};
        case 5: return R::Resized{};
        case 6: return R::SessionKilled{};
        case 7: return R::SessionRenamed{};
        case 8: return R::HistoryChunk{data(), any<std::uint64_t>(), any<std::uint64_t>()};
        case 9: return R::Pong{any<std::uint64_t>(), any<std::uint64_t>()};
        case 10: return R::DaemonStatus{text(), any<std::uint64_t>(), any<std::uint64_t>(), any<std::uint32_t>()};
        case 11: return R::AuthOk{};
        default: return R::Error{error()};
        }
    }

    protocol::Event event() {
        using E = protocol::Event;
        switch (pick(4)) {
        case 0: return E::Output{uuid(), data()};
        case 1: return E::SessionExited{uuid(), any<std::int32_t>()};
        case 2: return E::SessionDetached{uuid()};
        default: return E::SessionActivity{uuid(), opt_text(), opt_text()};
        }
    }

private:
    // Advanced by each draw. Copying a Generator copies this state, so both copies then produce
    // the same values.
    std::mt19937_64 rng_;
};

}  // namespace quorl::test
