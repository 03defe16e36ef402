// Decoders: the payload is validated whole first (msgpack::read_value), then
// interpreted from the validated tree. Every failure throws DecodeFailure with
// the complete text; the public functions turn it into an Error.
#include <array>
#include <bitset>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "byte_blocks.hpp"
#include "codec.hpp"
#include "quorl/protocol/event.hpp"
#include "quorl/protocol/message.hpp"
#include "text.hpp"

namespace quorl::protocol {

using msgpack::Items;
using msgpack::Type;
using msgpack::Value;

namespace detail {

namespace {

// A Str holding invalid UTF-8 counts as bytes everywhere, like a Bin.
bool is_textual(const Value& v) noexcept { return v.type == Type::Str || v.type == Type::Bin; }

std::optional<std::string_view> as_text(const Value& v) noexcept {
    if (!is_textual(v)) return std::nullopt;
    auto s = v.bytes_view();
    if (!is_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

std::string describe(const Value& v) {
    switch (v.type) {
    case Type::Nil: return "unit value";
    case Type::Bool: return describe_bool(v.b);
    case Type::UInt: return describe_integer(v.u);
    case Type::Int: return describe_integer(v.i);
    case Type::Float: return describe_float(v.f);
    case Type::Str:
        if (is_utf8(v.bytes_view())) return "string " + quote_text(v.bytes_view());
        return "byte array";
    case Type::Bin: return "byte array";
    case Type::Ext: return "extension value";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
    case Type::Reserved: break;
    }
    return "unknown value";
}

[[noreturn]] void fail(std::string message) { throw DecodeFailure{std::move(message)}; }

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

[[noreturn]] void invalid_value(std::string_view found, std::string_view expected) {
    fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

[[noreturn]] void invalid_length(std::size_t n, std::string_view expected) {
    fail(fmt::format("invalid length {}, expected {}", n, expected));
}

[[noreturn]] void missing_field(std::string_view name) { fail(fmt::format("missing field `{}`", name)); }
[[noreturn]] void duplicate_field(std::string_view name) { fail(fmt::format("duplicate field `{}`", name)); }

namespace {

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

[[noreturn]] void unknown_variant(std::string_view raw, std::span<const std::string_view> names) {
    fail(fmt::format("unknown variant `{}`, expected {}", lossy_utf8(raw), variant_list(names)));
}

// ---- scalar fields -------------------------------------------------------

std::string read_text(const Value& v, std::string_view expected = "a string") {
    if (auto s = as_text(v)) return std::string(*s);
    if (is_textual(v)) invalid_value("byte array", expected);
    invalid_type(v, expected);
}

std::uint64_t read_uint(const Value& v, std::uint64_t max, std::string_view type_name) {
    if (v.type == Type::UInt) {
        if (v.u > max) invalid_value(fmt::format("integer `{}`", v.u), type_name);
        return v.u;
    }
    if (v.type == Type::Int) {
        if (v.i < 0 || static_cast<std::uint64_t>(v.i) > max) invalid_value(fmt::format("integer `{}`", v.i), type_name);
        return static_cast<std::uint64_t>(v.i);
    }
    invalid_type(v, type_name);
}

std::int32_t read_i32(const Value& v) {
    if (v.type == Type::UInt) {
        if (v.u > INT32_MAX) invalid_value(fmt::format("integer `{}`", v.u), "i32");
        return static_cast<std::int32_t>(v.u);
    }
    if (v.type == Type::Int) {
        if (v.i < INT32_MIN || v.i > INT32_MAX) invalid_value(fmt::format("integer `{}`", v.i), "i32");
        return static_cast<std::int32_t>(v.i);
    }
    invalid_type(v, "i32");
}

Uuid read_uuid(const Value& v) {
    if (!is_textual(v)) invalid_type(v, "a formatted UUID string");
    Result<Uuid> id = v.type == Type::Str && is_utf8(v.bytes_view()) ? Uuid::parse(v.bytes_view())
                                                                            : Uuid::from_slice(v.ptr, v.len);
    if (!id) fail("UUID parsing failed: " + id.error().message());
    return *id;
}

std::vector<std::uint8_t> read_bytes(const Value& v) {
    if (v.type != Type::Array) invalid_type(v, "a sequence");
    std::vector<std::uint8_t> out(v.len);
    const std::uint8_t* p = v.ptr;
    const std::uint8_t* const end = v.end;
    std::uint8_t* w = out.data();
    std::uint8_t* const w_end = w + v.len;
    for (;;) {
        w = detail::decode_plain_bytes(p, end, w, w_end);
        if (w == w_end) break;
        // Another integer form (or a value out of range, reported as such).
        Value e = msgpack::parse_validated(p, end);
        *w++ = static_cast<std::uint8_t>(read_uint(e, 0xff, "u8"));
        p = e.end;
    }
    return out;
}

std::optional<std::filesystem::path> read_path(const Value& v) {
    if (v.type == Type::Nil) return std::nullopt;
    if (auto s = as_text(v)) return std::filesystem::path(std::string(*s));
    if (is_textual(v)) invalid_value("byte array", "path string");
    invalid_type(v, "path string");
}

std::optional<std::string> read_opt_text(const Value& v) {
    if (v.type == Type::Nil) return std::nullopt;
    return read_text(v);
}

EnvMap read_env(const Value& v) {
    if (v.type != Type::Map) invalid_type(v, "a map");
    EnvMap env;
    Items it(v);
    while (!it.done()) {
        std::string k = read_text(it.next());
        env.insert_or_assign(std::move(k), read_text(it.next()));
    }
    return env;
}

std::vector<std::string> read_text_list(const Value& v) {
    if (v.type != Type::Array) invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.len);
    Items it(v);
    while (!it.done()) out.push_back(read_text(it.next()));
    return out;
}

Timestamp read_timestamp(const Value& v) {
    auto s = v.type == Type::Str ? as_text(v) : std::nullopt;
    if (!s) invalid_type(v, "an RFC 3339 formatted date and time string");
    auto t = Timestamp::parse_rfc3339(*s);
    if (!t) fail(t.error().message());
    return *t;
}

// ---- structure -----------------------------------------------------------

// The body of a record or variant: elements (array form) or entries (map form).
struct Body {
    bool seq = true;
    std::vector<Value> items;                      // array form
    std::vector<std::pair<Value, Value>> entries;  // map form
    const Value* whole = nullptr;                  // the value the body came from
};

Body body_of(const Value& v) {
    Body b;
    b.whole = &v;
    Items it(v);
    if (v.type == Type::Array) {
        b.items.reserve(v.len);
        while (!it.done()) b.items.push_back(it.next());
    } else {
        b.seq = false;
        b.entries.reserve(v.len);
        while (!it.done()) {
            Value k = it.next();
            b.entries.emplace_back(k, it.next());
        }
    }
    return b;
}

struct Field {
    std::string_view name;
    bool optional;
};

// Which field a map key names: its index, or -1 to skip the entry.
int field_index(const Value& key, std::span<const Field> fields) {
    if (is_textual(key)) {
        auto s = key.bytes_view();
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k].name == s) return static_cast<int>(k);
        return -1;
    }
    if (key.is_narrow_index()) return key.u < fields.size() ? static_cast<int>(key.u) : -1;
    invalid_type(key, "field identifier");
}

// Reads a record from a body; on_field(index, value) stores one field.
template <class OnField>
void read_fields(const Body& b, std::span<const Field> fields, std::string_view too_few, OnField&& on_field) {
    if (b.seq) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (k >= b.items.size()) invalid_length(b.items.size(), too_few);
            on_field(k, b.items[k]);
        }
        if (b.items.size() > fields.size()) invalid_length(b.items.size(), elements_in_sequence(fields.size()));
        return;
    }
    std::bitset<16> seen;
    for (const auto& [key, value] : b.entries) {
        int k = field_index(key, fields);
        if (k < 0) continue;
        if (seen[k]) duplicate_field(fields[k].name);
        seen[k] = true;
        on_field(static_cast<std::size_t>(k), value);
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (!seen[k] && !fields[k].optional) missing_field(fields[k].name);
}

void expect_unit(const Body& b) {
    if (b.seq && !b.items.empty()) invalid_length(b.items.size(), elements_in_sequence(0));
}

struct Tagged {
    Value tag;
    Body body;
};

bool is_type_key(const Value& k) { return is_textual(k) && k.bytes_view() == "type"; }

// Splits an internally tagged union into its tag and the rest.
Tagged split_tagged(const Value& v, std::string_view enum_desc) {
    Tagged t;
    t.body.whole = &v;
    if (v.type == Type::Array) {
        if (v.len == 0) missing_field("type");
        Items it(v);
        t.tag = it.next();
        t.body.items.reserve(v.len - 1);
        while (!it.done()) t.body.items.push_back(it.next());
        return t;
    }
    if (v.type != Type::Map) invalid_type(v, enum_desc);
    t.body.seq = false;
    bool have_tag = false;
    Items it(v);
    while (!it.done()) {
        Value k = it.next();
        Value val = it.next();
        if (is_type_key(k)) {
            if (have_tag) duplicate_field("type");
            have_tag = true;
            t.tag = val;
        } else {
            t.body.entries.emplace_back(k, val);
        }
    }
    if (!have_tag) missing_field("type");
    return t;
}

// The variant a tag names. narrow: only fixint / uint 8 / uint 64 indexes.
// Names past `listed` are this program's own additions: taken by name only,
// and left out of the error texts, so what a peer is told stays as before.
std::size_t resolve_tag(const Value& tag, std::span<const std::string_view> names, bool narrow,
                        std::size_t listed = SIZE_MAX) {
    const auto shown = names.first(std::min(listed, names.size()));
    if (is_textual(tag)) {
        auto s = tag.bytes_view();
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == s) return k;
        unknown_variant(s, shown);
    }
    if (tag.type == Type::UInt && (!narrow || tag.is_narrow_index())) {
        if (tag.u >= shown.size())
            invalid_value(fmt::format("integer `{}`", tag.u), fmt::format("variant index 0 <= i < {}", shown.size()));
        return static_cast<std::size_t>(tag.u);
    }
    invalid_type(tag, "variant identifier");
}

constexpr std::array<std::string_view, 2> kKindNames{"Shell", "Agent"};
constexpr std::array<std::string_view, 4> kStatusNames{"running", "idle", "exited", "suspended"};

SessionKind kind_from_tagged(const Tagged& t) {
    if (resolve_tag(t.tag, kKindNames, false) == 0) {
        expect_unit(t.body);
        return SessionKind::shell();
    }
    static constexpr Field kFields[] = {{"template", false}};
    std::string tmpl;
    read_fields(t.body, kFields, "struct variant SessionKind::Agent with 1 element",
                [&](std::size_t, const Value& v) { tmpl = read_text(v); });
    return SessionKind::agent(std::move(tmpl));
}

SessionStatus read_status(const Value& v) {
    if (v.type == Type::Str && is_utf8(v.bytes_view())) {
        if (auto s = status_from_wire_name(v.bytes_view())) return *s;
        unknown_variant(v.bytes_view(), kStatusNames);
    }
    if (v.type != Type::Map) invalid_type(v, "string or map");
    if (v.len != 1) invalid_value("map", "map with a single key");
    Items it(v);
    Value key = it.next();
    Value val = it.next();
    auto idx = resolve_tag(key, kStatusNames, true);
    if (!(val.type == Type::Nil || (val.type == Type::Map && val.len == 0))) invalid_type(val, "unit variant");
    return static_cast<SessionStatus>(idx);
}

constexpr Field kSessionInfoFields[] = {
    {"id", false},         {"name", false},       {"host_id", false}, {"shell", false},
    {"cwd", true},         {"status", false},     {"kind", false},    {"created_at", false},
    {"last_activity", false}, {"pid", true},      {"exit_code", true}, {"tags", false},
};

SessionInfo session_info_from_body(const Body& b) {
    SessionInfo s;
    read_fields(b, kSessionInfoFields, "struct SessionInfo with 12 elements", [&](std::size_t k, const Value& v) {
        switch (k) {
        case 0: s.id = read_uuid(v); break;
        case 1: s.name = read_text(v); break;
        case 2: s.host_id = read_text(v); break;
        case 3: s.shell = read_text(v); break;
        case 4: s.cwd = read_path(v); break;
        case 5: s.status = read_status(v); break;
        case 6: s.kind = read_session_kind(v); break;
        case 7: s.created_at = read_timestamp(v); break;
        case 8: s.last_activity = read_timestamp(v); break;
        case 9:
            if (v.type == Type::Nil) s.pid.reset();
            else s.pid = static_cast<std::uint32_t>(read_uint(v, UINT32_MAX, "u32"));
            break;
        case 10:
            if (v.type == Type::Nil) s.exit_code.reset();
            else s.exit_code = read_i32(v);
            break;
        case 11: s.tags = read_text_list(v); break;
        }
    });
    return s;
}

constexpr Field kSessionCreateFields[] = {
    {"name", true}, {"shell", true}, {"cwd", true}, {"env", false}, {"kind", false}, {"cols", false}, {"rows", false},
};

SessionCreate session_create_from_body(const Body& b) {
    SessionCreate c;
    read_fields(b, kSessionCreateFields, "struct SessionCreate with 7 elements", [&](std::size_t k, const Value& v) {
        switch (k) {
        case 0: c.name = read_opt_text(v); break;
        case 1: c.shell = read_opt_text(v); break;
        case 2: c.cwd = read_path(v); break;
        case 3: c.env = read_env(v); break;
        case 4: c.kind = read_session_kind(v); break;
        case 5: c.cols = static_cast<std::uint16_t>(read_uint(v, 0xffff, "u16")); break;
        case 6: c.rows = static_cast<std::uint16_t>(read_uint(v, 0xffff, "u16")); break;
        }
    });
    return c;
}

std::string struct_variant(std::string_view type, std::string_view variant, std::size_t n) {
    return fmt::format("struct variant {}::{} with {} element{}", type, variant, n, n == 1 ? "" : "s");
}

// ---- messages ------------------------------------------------------------

template <class T>
struct Tag {};

template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// Decodes the alternative at wire index `idx` with the arm taking Tag<that alternative>. Every
// alternative needs its own arm, so a new message type fails to compile until it is decoded.
template <class V, class Arms>
V dispatch(std::size_t idx, Arms&& arms) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> V {
        std::optional<V> out;
        static_cast<void>(((idx == I && (static_cast<void>(out.emplace(arms(Tag<std::variant_alternative_t<I, V>>{}))), true)) || ...));
        if (!out) fail(fmt::format("invalid variant index {}", idx));
        return std::move(*out);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}


Request request_from(const Value& root) {
    Tagged t = split_tagged(root, "internally tagged enum Request");
    const auto names = request_names();
    const std::size_t idx = resolve_tag(t.tag, names, false, kListedRequests);
    const Body& b = t.body;
    auto too_few = [&](std::size_t n) { return struct_variant("Request", names[idx], n); };
    static constexpr Field kId[] = {{"session_id", false}};
    return Request{dispatch<Request::Variant>(idx, overloaded{
        [&](Tag<Request::SessionCreate>) -> Request::Variant { return Request::SessionCreate{session_create_from_body(b)}; },
        [&](Tag<Request::SessionList>) -> Request::Variant { expect_unit(b); return Request::SessionList{}; },
        // Both attaches carry the same two fields.
        [&]<class Attach>(Tag<Attach>) -> Request::Variant
            requires std::is_same_v<Attach, Request::SessionAttach> ||
                     std::is_same_v<Attach, Request::SessionAttachTerminal>
        {
            static constexpr Field f[] = {{"session_id", false}, {"history_bytes", false}};
            Attach r;
            read_fields(b, f, too_few(2), [&](std::size_t k, const Value& v) {
                if (k == 0) r.session_id = read_uuid(v);
                else r.history_bytes = read_uint(v, UINT64_MAX, "u64");
            });
            return r;
        },
        [&](Tag<Request::SessionDetach>) -> Request::Variant {
            Request::SessionDetach r;
            read_fields(b, kId, too_few(1), [&](std::size_t, const Value& v) { r.session_id = read_uuid(v); });
            return r;
        },
        [&](Tag<Request::SessionWrite>) -> Request::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"data", false}};
            Request::SessionWrite r;
            read_fields(b, f, too_few(2), [&](std::size_t k, const Value& v) {
                if (k == 0) r.session_id = read_uuid(v);
                else r.data = read_bytes(v);
            });
            return r;
        },
        [&](Tag<Request::SessionResize>) -> Request::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"cols", false}, {"rows", false}};
            Request::SessionResize r;
            read_fields(b, f, too_few(3), [&](std::size_t k, const Value& v) {
                if (k == 0) r.session_id = read_uuid(v);
                else if (k == 1) r.cols = static_cast<std::uint16_t>(read_uint(v, 0xffff, "u16"));
                else r.rows = static_cast<std::uint16_t>(read_uint(v, 0xffff, "u16"));
            });
            return r;
        },
        [&](Tag<Request::SessionKill>) -> Request::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"signal", true}};
            Request::SessionKill r;
            read_fields(b, f, too_few(2), [&](std::size_t k, const Value& v) {
                if (k == 0) r.session_id = read_uuid(v);
                else if (v.type == Type::Nil) r.signal.reset();
                else r.signal = read_i32(v);
            });
            return r;
        },
        [&](Tag<Request::SessionRename>) -> Request::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"name", false}};
            Request::SessionRename r;
            read_fields(b, f, too_few(2), [&](std::size_t k, const Value& v) {
                if (k == 0) r.session_id = read_uuid(v);
                else r.name = read_text(v);
            });
            return r;
        },
        [&](Tag<Request::SessionHistory>) -> Request::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"offset", false}, {"length", false}};
            Request::SessionHistory r;
            read_fields(b, f, too_few(3), [&](std::size_t k, const Value& v) {
                if (k == 0) r.session_id = read_uuid(v);
                else if (k == 1) r.offset = read_uint(v, UINT64_MAX, "u64");
                else r.length = read_uint(v, UINT64_MAX, "u64");
            });
            return r;
        },
        [&](Tag<Request::Ping>) -> Request::Variant { expect_unit(b); return Request::Ping{}; },
        [&](Tag<Request::DaemonStatus>) -> Request::Variant { expect_unit(b); return Request::DaemonStatus{}; },
        [&](Tag<Request::Auth>) -> Request::Variant {
            static constexpr Field f[] = {{"token", false}};
            Request::Auth r;
            read_fields(b, f, too_few(1), [&](std::size_t, const Value& v) { r.token = Secret(read_text(v)); });
            return r;
        },
    })};
}

QuorlError quorl_error_from(const Value& key, const Value& body) {
    static constexpr std::array<std::string_view, 9> kNames{
        "SessionNotFound", "SessionAlreadyExists", "PtySpawnFailed",  "SessionNotAttached", "SessionExited",
        "HostNotFound",    "ConnectionFailed",     "PermissionDenied", "Internal"};
    const auto kind = static_cast<QuorlError::Kind>(resolve_tag(key, kNames, true));
    const std::string_view name = QuorlError::variant_name(kind);
    const QuorlError probe(kind, "");
    if (body.type == Type::Array) {
        // The element's kind is checked before the count.
        if (body.len == 0) invalid_length(0, struct_variant("QuorlError", name, 1));
        Items it(body);
        std::string text = read_text(it.next());
        if (body.len > 1) invalid_length(body.len, elements_in_sequence(1));
        return QuorlError(kind, std::move(text));
    }
    if (body.type == Type::Map) {
        const Field f[] = {{probe.field_name(), false}};
        std::string text;
        read_fields(body_of(body), f, "", [&](std::size_t, const Value& v) { text = read_text(v); });
        return QuorlError(kind, std::move(text));
    }
    invalid_type(body, "struct variant");
}

Response response_from(const Value& root) {
    Tagged t = split_tagged(root, "internally tagged enum Response");
    const auto names = response_names();
    const std::size_t idx = resolve_tag(t.tag, names, false);
    const Body& b = t.body;
    auto too_few = [&](std::size_t n) { return struct_variant("Response", names[idx], n); };
    return Response{dispatch<Response::Variant>(idx, overloaded{
        [&](Tag<Response::SessionCreated>) -> Response::Variant { return Response::SessionCreated{session_info_from_body(b)}; },
        [&](Tag<Response::SessionList>) -> Response::Variant {
            static constexpr Field f[] = {{"sessions", false}};
            Response::SessionList r;
            read_fields(b, f, too_few(1), [&](std::size_t, const Value& v) {
                if (v.type != Type::Array) invalid_type(v, "a sequence");
                r.sessions.reserve(v.len);
                Items it(v);
                while (!it.done()) r.sessions.push_back(read_session_info(it.next()));
            });
            return r;
        },
        [&](Tag<Response::SessionAttached>) -> Response::Variant {
            static constexpr Field f[] = {{"session_id", false}};
            Response::SessionAttached r;
            read_fields(b, f, too_few(1), [&](std::size_t, const Value& v) { r.session_id = read_uuid(v); });
            return r;
        },
        [&](Tag<Response::SessionDetached>) -> Response::Variant { expect_unit(b); return Response::SessionDetached{}; },
        [&](Tag<Response::Written>) -> Response::Variant {
            static constexpr Field f[] = {{"bytes", false}};
            Response::Written r;
            read_fields(b, f, too_few(1), [&](std::size_t, const Value& v) { r.bytes = read_uint(v, UINT64_MAX, "u64"); });
            return r;
        },
        [&](Tag<Response::Resized>) -> Response::Variant { expect_unit(b); return Response::Resized{}; },
        [&](Tag<Response::SessionKilled>) -> Response::Variant { expect_unit(b); return Response::SessionKilled{}; },
        [&](Tag<Response::SessionRenamed>) -> Response::Variant { expect_unit(b); return Response::SessionRenamed{}; },
        [&](Tag<Response::HistoryChunk>) -> Response::Variant {
            static constexpr Field f[] = {{"data", false}, {"offset", false}, {"total", false}};
            Response::HistoryChunk r;
            read_fields(b, f, too_few(3), [&](std::size_t k, const Value& v) {
                if (k == 0) r.data = read_bytes(v);
                else if (k == 1) r.offset = read_uint(v, UINT64_MAX, "u64");
                else r.total = read_uint(v, UINT64_MAX, "u64");
            });
            return r;
        },
        [&](Tag<Response::Pong>) -> Response::Variant {
            static constexpr Field f[] = {{"uptime_secs", false}, {"session_count", false}};
            Response::Pong r;
            read_fields(b, f, too_few(2), [&](std::size_t k, const Value& v) {
                if (k == 0) r.uptime_secs = read_uint(v, UINT64_MAX, "u64");
                else r.session_count = read_uint(v, UINT64_MAX, "u64");
            });
            return r;
        },
        [&](Tag<Response::DaemonStatus>) -> Response::Variant {
            static constexpr Field f[] = {
                {"version", false}, {"uptime_secs", false}, {"session_count", false}, {"pid", false}};
            Response::DaemonStatus r;
            read_fields(b, f, too_few(4), [&](std::size_t k, const Value& v) {
                if (k == 0) r.version = read_text(v);
                else if (k == 1) r.uptime_secs = read_uint(v, UINT64_MAX, "u64");
                else if (k == 2) r.session_count = read_uint(v, UINT64_MAX, "u64");
                else r.pid = static_cast<std::uint32_t>(read_uint(v, UINT32_MAX, "u32"));
            });
            return r;
        },
        [&](Tag<Response::AuthOk>) -> Response::Variant { expect_unit(b); return Response::AuthOk{}; },
        [&](Tag<Response::Error>) -> Response::Variant {
            if (b.seq) fail("invalid type: sequence, expected string or map");
            if (b.entries.size() != 1) invalid_value("map", "map with a single key");
            return Response::Error{quorl_error_from(b.entries[0].first, b.entries[0].second)};
        },
    })};
}

Event event_from(const Value& root) {
    Tagged t = split_tagged(root, "internally tagged enum Event");
    const auto names = event_names();
    const std::size_t idx = resolve_tag(t.tag, names, false, kListedEvents);
    const Body& b = t.body;
    return Event{dispatch<Event::Variant>(idx, overloaded{
        [&](Tag<Event::Output>) -> Event::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"data", false}};
            Event::Output e;
            read_fields(b, f, "struct variant Event::Output with 2 elements", [&](std::size_t k, const Value& v) {
                if (k == 0) e.session_id = read_uuid(v);
                else e.data = read_bytes(v);
            });
            return e;
        },
        [&](Tag<Event::SessionExited>) -> Event::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"exit_code", false}};
            Event::SessionExited e;
            read_fields(b, f, "struct variant Event::SessionExited with 2 elements", [&](std::size_t k, const Value& v) {
                if (k == 0) e.session_id = read_uuid(v);
                else e.exit_code = read_i32(v);
            });
            return e;
        },
        [&](Tag<Event::SessionActivity>) -> Event::Variant {
            static constexpr Field f[] = {{"session_id", false}, {"cwd", true}, {"title", true}};
            Event::SessionActivity e;
            read_fields(b, f, "struct variant Event::SessionActivity with 3 elements",
                        [&](std::size_t k, const Value& v) {
                            if (k == 0) e.session_id = read_uuid(v);
                            else if (k == 1) e.cwd = read_opt_text(v);
                            else e.title = read_opt_text(v);
                        });
            return e;
        },
        [&](Tag<Event::SessionDetached>) -> Event::Variant {
            static constexpr Field f[] = {{"session_id", false}};
            Event::SessionDetached e;
            read_fields(b, f, "struct variant Event::SessionDetached with 1 element",
                        [&](std::size_t, const Value& v) { e.session_id = read_uuid(v); });
            return e;
        },
    })};
}

template <class T, class F>
Result<T> decode_with(std::span<const std::uint8_t> payload, F&& from) {
    auto root = msgpack::read_value(payload);
    if (!root) return std::move(root).error();
    try {
        return from(*root);
    } catch (DecodeFailure& f) {
        return Error(std::move(f.message));
    }
}

}  // namespace

SessionInfo read_session_info(const Value& v) {
    if (v.type != Type::Array && v.type != Type::Map) invalid_type(v, "struct SessionInfo");
    return session_info_from_body(body_of(v));
}

SessionKind read_session_kind(const Value& v) { return kind_from_tagged(split_tagged(v, "internally tagged enum SessionKind")); }

}  // namespace detail

Result<Request> decode_request(std::span<const std::uint8_t> payload) {
    return detail::decode_with<Request>(payload, detail::request_from);
}

Result<Response> decode_response(std::span<const std::uint8_t> payload) {
    return detail::decode_with<Response>(payload, detail::response_from);
}

Result<Event> decode_event(std::span<const std::uint8_t> payload) {
    return detail::decode_with<Event>(payload, detail::event_from);
}

// Only the exact form the encoder writes: [ "Output", bin 16 id, array of
// fixint / cc bytes ] and nothing after it.
bool append_output_data(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    static constexpr std::uint8_t head[] = {0x93, 0xa6, 'O', 'u', 't', 'p', 'u', 't', 0xc4, 16};
    constexpr std::size_t array_at = sizeof head + 16;
    if (payload.size() < array_at + 1 || std::memcmp(payload.data(), head, sizeof head) != 0) return false;
    const std::uint8_t* p = payload.data() + array_at;
    const std::uint8_t* const end = payload.data() + payload.size();
    std::size_t n = 0;
    if ((*p & 0xf0) == 0x90) {
        n = *p & 0x0f;
        p += 1;
    } else if (*p == 0xdc && end - p >= 3) {
        n = (std::size_t(p[1]) << 8) | p[2];
        p += 3;
    } else if (*p == 0xdd && end - p >= 5) {
        n = (std::size_t(p[1]) << 24) | (std::size_t(p[2]) << 16) | (std::size_t(p[3]) << 8) | p[4];
        p += 5;
    } else {
        return false;
    }
    // Each element takes at least one byte: a larger count cannot be this frame.
    if (n > static_cast<std::size_t>(end - p)) return false;
    const std::size_t before = out.size();
    out.resize(before + n);
    std::uint8_t* const w_end = out.data() + out.size();
    if (detail::decode_plain_bytes(p, end, out.data() + before, w_end) != w_end || p != end) {
        out.resize(before);
        return false;
    }
    return true;
}

Result<SessionInfo> decode_session_info(std::span<const std::uint8_t> payload) {
    return detail::decode_with<SessionInfo>(payload, detail::read_session_info);
}

Result<SessionKind> decode_session_kind(std::span<const std::uint8_t> payload) {
    return detail::decode_with<SessionKind>(payload, detail::read_session_kind);
}

}  // namespace quorl::protocol
