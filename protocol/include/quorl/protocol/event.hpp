// Event: the daemon's unsolicited messages, sent in kind-3 frames with id 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorl/base/error.hpp"
#include "quorl/protocol/uuid.hpp"

namespace quorl::protocol {

struct Event {
    // Terminal output, byte for byte; not necessarily UTF-8.
    struct Output {
        Uuid session_id;
        std::vector<std::uint8_t> data;
        friend bool operator==(const Output&, const Output&) = default;
    };
    struct SessionExited {
        Uuid session_id;
        std::int32_t exit_code = 0;
        friend bool operator==(const SessionExited&, const SessionExited&) = default;
    };
    struct SessionActivity {
        Uuid session_id;
        std::optional<std::string> cwd;
        std::optional<std::string> title;
        friend bool operator==(const SessionActivity&, const SessionActivity&) = default;
    };

    // The terminal of a SessionAttachTerminal is given back after its detach
    // key: the daemon has closed it before this is sent.
    struct SessionDetached {
        Uuid session_id;
        friend bool operator==(const SessionDetached&, const SessionDetached&) = default;
    };

    using Variant = std::variant<Output, SessionExited, SessionActivity, SessionDetached>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Event>)
    Event(T&& v) : value(std::forward<T>(v)) {}

    template <class T> bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const noexcept { return std::get_if<T>(&value); }
    template <class T> T* get_if() noexcept { return std::get_if<T>(&value); }

    std::string_view variant_name() const noexcept;

    friend bool operator==(const Event&, const Event&) = default;
};

// Cannot fail.
std::vector<std::uint8_t> encode_event(const Event& event);
// Appends the encoding to out (no clearing); lets a caller reuse a buffer.
void encode_event_into(const Event& event, std::vector<std::uint8_t>& out);

Result<Event> decode_event(std::span<const std::uint8_t> payload);

// A fast path for the stream's hot case: when payload is an Output event in
// the form encode_event writes, appends its bytes to out and returns true.
// Otherwise returns false with out unchanged; decode_event then gives the
// event or the error.
bool append_output_data(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

}  // namespace quorl::protocol
