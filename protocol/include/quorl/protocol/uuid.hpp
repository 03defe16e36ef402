// Session ids: random version-4 UUIDs. 16 raw bytes on the socket, lower-case
// hyphenated text everywhere else.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quorl/base/error.hpp"

namespace quorl::protocol {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Version 4, variant 1, from the system's random source.
    static Uuid random_v4();

    // Accepts the hyphenated form (36 characters), 32 hex digits, the
    // hyphenated form in braces and "urn:uuid:" followed by the hyphenated
    // form; hex digits in either case. The error message is the parser's
    // reason alone (callers add "UUID parsing failed: ").
    static Result<Uuid> parse(std::string_view text);

    // Raw bytes of a binary id; the reason names the length found.
    static Result<Uuid> from_slice(const std::uint8_t* data, std::size_t size);

    const Bytes& bytes() const noexcept { return bytes_; }
    bool is_nil() const noexcept;

    // "00112233-4455-6677-8899-aabbccddeeff"
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace quorl::protocol

template <>
struct std::hash<quorl::protocol::Uuid> {
    std::size_t operator()(const quorl::protocol::Uuid& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

template <>
struct fmt::formatter<quorl::protocol::Uuid> : fmt::formatter<std::string_view> {
    auto format(const quorl::protocol::Uuid& id, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
