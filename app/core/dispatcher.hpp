// The single routing table of front-end commands: one row per command (name,
// argument decoder, handler). The shell hands every page call to dispatch();
// each known call runs as its own coroutine on the command runtime and ends
// in exactly one outcome: a JSON value, or a rejection text.
//
// Adding a command:
//
//   struct RenameArgs { std::string session_id; std::string name; };
//   dispatcher.add(make_command("session_rename",
//       [](ArgReader& r) { return RenameArgs{r.required<std::string>("sessionId"),
//                                            r.required<std::string>("name")}; },
//       [](CommandContext& ctx, RenameArgs a) -> asio::awaitable<CommandOutcome> { ... }));
//
// The decoder extracts the arguments in the table's order; the first bad one
// rejects the call with "invalid args `key` for command `name`: reason" and
// the handler never runs. The same decoder, run in describing mode, lists the
// row's argument keys (used to check the table against the front end's).
#pragma once

#include "core/shell_interface.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorl::app {

namespace asio = boost::asio;

// Resolves with a JSON value; an Error's message() is the rejection text.
// Two kinds of value travel as JSON binary values and reach the page as they
// are, never as a tree: bytes_result (the page gets a Uint8Array) and
// ordered_result (JSON text, for records whose keys keep their order).
using CommandOutcome = quorl::Result<nlohmann::json>;

// The binary subtype that marks pre-encoded JSON text.
inline constexpr std::uint8_t kJsonTextSubtype = 1;

// File contents and other raw bytes; the shell sends them as base64.
nlohmann::json bytes_result(std::string_view bytes);
nlohmann::json bytes_result(std::vector<std::uint8_t> bytes);
// A value serialised once with its keys in the order they were written.
nlohmann::json ordered_result(const nlohmann::ordered_json& value);
// The result as the page reads it (tests, the API): JSON text parsed back,
// ordered; bytes as an array of numbers.
nlohmann::ordered_json result_value(const nlohmann::json& result);
bool is_json_text(const nlohmann::json& result);

// Bytes travel as JSON arrays of numbers 0 to 255.
using Bytes = std::vector<std::uint8_t>;

// What a handler gets besides its arguments. The services an area needs come
// from the slots its register_* function captured (core/service_slot.hpp).
struct CommandContext {
    Shell* shell = nullptr;           // null when no window layer (tests)
    std::shared_ptr<Page> page;       // the calling page; may be null in tests
    asio::any_io_executor executor;   // the command runtime
};

// An argument failure; text() is the complete rejection text.
class ArgError : public std::exception {
public:
    explicit ArgError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// One argument as a row declares it.
struct ArgSpec {
    std::string key;
    std::string type;  // "string", "bool", "u16", "u32", "u64", "i32", "f64", "bytes", "channel", "json", "object"
    bool required = true;
    bool operator==(const ArgSpec&) const = default;
};

// Describes a JSON value the way argument errors name it: `string "abc"`, `integer `7``.
std::string describe_json_value(const nlohmann::json& v);

// Conversion of one JSON value to an argument type. Specialised for the
// built-in types; any other type with a nlohmann from_json decodes through it.
// Throws std::runtime_error carrying the reason text.
template <class T, class = void>
struct ArgTraits {
    static constexpr const char* name = "object";
    static T decode(const nlohmann::json& v) {
        try {
            return v.get<T>();
        } catch (const nlohmann::json::exception& e) {
            throw std::runtime_error(e.what());
        }
    }
};

template <>
struct ArgTraits<std::string> {
    static constexpr const char* name = "string";
    static std::string decode(const nlohmann::json& v);
};
template <>
struct ArgTraits<bool> {
    static constexpr const char* name = "bool";
    static bool decode(const nlohmann::json& v);
};
template <>
struct ArgTraits<double> {
    static constexpr const char* name = "f64";
    static double decode(const nlohmann::json& v);
};
template <>
struct ArgTraits<Bytes> {
    static constexpr const char* name = "bytes";
    static Bytes decode(const nlohmann::json& v);
};
template <>
struct ArgTraits<nlohmann::json> {
    static constexpr const char* name = "json";
    static nlohmann::json decode(const nlohmann::json& v) { return v; }
};

namespace detail {
// Range-checked integer decoding; `name` is "u16", "i32" ...
std::int64_t decode_signed(const nlohmann::json& v, std::int64_t lo, std::int64_t hi, const char* name);
std::uint64_t decode_unsigned(const nlohmann::json& v, std::uint64_t hi, const char* name);
}  // namespace detail

#define QUORL_APP_INT_TRAITS(T, NAME)                                                                    \
    template <>                                                                                          \
    struct ArgTraits<T> {                                                                                \
        static constexpr const char* name = NAME;                                                        \
        static T decode(const nlohmann::json& v) {                                                       \
            if constexpr (std::is_signed_v<T>)                                                           \
                return static_cast<T>(detail::decode_signed(v, std::numeric_limits<T>::min(),           \
                                                            std::numeric_limits<T>::max(), NAME));       \
            else                                                                                         \
                return static_cast<T>(detail::decode_unsigned(v, std::numeric_limits<T>::max(), NAME)); \
        }                                                                                                \
    };
QUORL_APP_INT_TRAITS(std::uint8_t, "u8")
QUORL_APP_INT_TRAITS(std::uint16_t, "u16")
QUORL_APP_INT_TRAITS(std::uint32_t, "u32")
QUORL_APP_INT_TRAITS(std::uint64_t, "u64")
QUORL_APP_INT_TRAITS(std::int32_t, "i32")
QUORL_APP_INT_TRAITS(std::int64_t, "i64")
#undef QUORL_APP_INT_TRAITS

// Extracts one call's arguments by their camelCase keys.
class ArgReader {
public:
    // args: the call's JSON object, or null when the page sent a raw bytes body.
    ArgReader(std::string_view command, const nlohmann::json* args, Page* page);

    // A reader that fails nothing, returns default values and records each
    // key asked for.
    static ArgReader describing(std::string_view command);

    template <class T>
    T required(std::string_view key) {
        if (describing_) {
            specs_.push_back({std::string(key), ArgTraits<T>::name, true});
            return T{};
        }
        const nlohmann::json& v = lookup(key, true);
        return convert<T>(key, v);
    }

    // Absent or null means not given; a present value must still have the right type.
    template <class T>
    std::optional<T> optional(std::string_view key) {
        if (describing_) {
            specs_.push_back({std::string(key), ArgTraits<T>::name, false});
            return std::nullopt;
        }
        const nlohmann::json& v = lookup(key, false);
        if (v.is_null()) return std::nullopt;
        return convert<T>(key, v);
    }

    // A channel to the calling page (required). Null in describing mode.
    std::shared_ptr<ChannelSink> channel(std::string_view key);

    // One member by its type: std::optional<T> is optional, a channel sink
    // is a channel, anything else is required.
    template <class T>
    void read_into(T& out, std::string_view key) {
        if constexpr (is_optional<T>::value) {
            out = optional<typename T::value_type>(key);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<ChannelSink>>) {
            out = channel(key);
        } else {
            out = required<T>(key);
        }
    }

    const std::vector<ArgSpec>& specs() const { return specs_; }
    std::string_view command() const { return command_; }

    // The rejection text for an argument failure.
    static std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    ArgReader() = default;
    const nlohmann::json& lookup(std::string_view key, bool required);

    template <class T>
    T convert(std::string_view key, const nlohmann::json& v) {
        try {
            return ArgTraits<T>::decode(v);
        } catch (const std::exception& e) {
            throw ArgError(invalid_args_text(key, command_, e.what()));
        }
    }

    std::string command_;
    const nlohmann::json* args_ = nullptr;
    Page* page_ = nullptr;
    bool describing_ = false;
    std::vector<ArgSpec> specs_;
};

// One argument key and the member of the arguments struct it fills.
template <class A, class M>
struct ArgField {
    std::string_view key;
    M A::*member;
};
template <class A, class M>
constexpr ArgField<A, M> field(std::string_view key, M A::*member) {
    return {key, member};
}

// Reads the fields into `args` in the order given (the table's order).
template <class A, class... M>
void read_fields(ArgReader& r, A& args, ArgField<A, M>... fields) {
    (r.read_into(args.*(fields.member), fields.key), ...);
}

// A decoder of an arguments struct from its fields.
template <class A, class... M>
auto decode_fields(ArgField<A, M>... fields) {
    return [=](ArgReader& r) {
        A args{};
        read_fields(r, args, fields...);
        return args;
    };
}

// For commands without arguments (extra keys are ignored by every command).
struct NoArgs {};
inline NoArgs no_args(ArgReader&) { return {}; }

struct CommandRow {
    std::string name;
    // Decodes the arguments (throwing ArgError) and runs the handler.
    std::function<asio::awaitable<CommandOutcome>(CommandContext&, ArgReader&)> run;
    // Runs the decoder in describing mode.
    std::function<std::vector<ArgSpec>()> describe;
};

namespace detail {
template <class Decode, class Body>
asio::awaitable<CommandOutcome> run_row(Decode decode, Body body, CommandContext& ctx, ArgReader& reader) {
    auto args = decode(reader);
    co_return co_await body(ctx, std::move(args));
}
}  // namespace detail

// decode: ArgReader& -> A; body: (CommandContext&, A) -> awaitable<CommandOutcome>.
template <class Decode, class Body>
CommandRow make_command(std::string name, Decode decode, Body body) {
    CommandRow row;
    row.name = name;
    row.run = [decode, body](CommandContext& ctx, ArgReader& reader) {
        return detail::run_row(decode, body, ctx, reader);
    };
    row.describe = [decode, name] {
        ArgReader r = ArgReader::describing(name);
        (void)decode(r);
        return r.specs();
    };
    return row;
}

// One call from a page.
struct IncomingCall {
    std::string command;
    std::optional<nlohmann::json> args;  // absent: the page sent a raw bytes body
    std::shared_ptr<Page> page;
};

// Receives the one outcome of a call, on a thread of the command runtime.
using ReplyFn = std::function<void(CommandOutcome)>;

class Dispatcher {
public:
    explicit Dispatcher(asio::any_io_executor command_executor);

    // Adds a row; a name already in the table throws std::logic_error.
    void add(CommandRow row);
    const CommandRow* find(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted

    // Set once the shell exists.
    void set_shell(Shell* shell) { shell_.store(shell); }

    // Starts a known call as its own task and returns true at once; returns
    // false for an unknown name, and the shell rejects it with
    // not_found_text(name). Calls from one page (by its label) start in the
    // order they were dispatched: each runs up to its first wait before the
    // next one starts, and none waits for another to finish.
    bool dispatch(IncomingCall call, ReplyFn reply);

    // The same path as an awaitable (tests, benchmarks): an unknown name gives
    // the not-found text.
    // The name is copied before the call starts, so a temporary is fine.
    asio::awaitable<CommandOutcome> invoke(std::string_view name, nlohmann::json args,
                                           std::shared_ptr<Page> page = nullptr) {
        return invoke_owned(std::string(name), std::move(args), std::move(page));
    }

    static std::string not_found_text(std::string_view name);

    asio::any_io_executor executor() const { return executor_; }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    asio::awaitable<CommandOutcome> run_call(const CommandRow& row, IncomingCall call);
    asio::awaitable<CommandOutcome> invoke_owned(std::string name, nlohmann::json args, std::shared_ptr<Page> page);

    // The calls of one page not yet started, oldest first; while one task
    // starts them, `starting` is set.
    struct PageCalls {
        std::deque<std::function<void()>> waiting;
        bool starting = false;
    };
    static void start_page_calls(Dispatcher* self, std::string page);

    asio::any_io_executor executor_;
    std::unordered_map<std::string, CommandRow, NameHash, std::equal_to<>> rows_;
    std::mutex order_mu_;
    std::unordered_map<std::string, PageCalls> page_calls_;
    std::atomic<Shell*> shell_{nullptr};
};

}  // namespace quorl::app
