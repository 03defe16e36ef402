// Reading session records from JSON (the command line's --json output, read
// back by the app). Writing lives in session.cpp.
#include <vector>

#include <fmt/format.h>

#include "codec.hpp"
#include "quorl/base/json_record.hpp"
#include "quorl/base/text.hpp"
#include "quorl/protocol/session.hpp"
#include "text.hpp"

namespace quorl::protocol {

using Json = nlohmann::ordered_json;

namespace {

using detail::DecodeFailure;

// Problems anywhere in a record travel as this exception up to guarded(), which turns them into a
// Result. Being noreturn, it also lets functions that return a value end in a call to it.
[[noreturn]] void fail(std::string m) { throw DecodeFailure{std::move(m)}; }

// Names the value that was found, for the first half of an "invalid type" message. Scalars are
// described with their value, containers by their kind alone.
std::string describe(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "unit value";
    case Json::value_t::boolean: return describe_bool(j.get<bool>());
    case Json::value_t::number_unsigned: return describe_integer(j.get<std::uint64_t>());
    case Json::value_t::number_integer: return describe_integer(j.get<std::int64_t>());
    case Json::value_t::number_float: return detail::describe_float(j.get<double>());
    case Json::value_t::string: return "string " + detail::quote_text(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "byte array";
    }
}

[[noreturn]] void invalid_type(const Json& j, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

// Returns a reference into j, so the result lives no longer than the JSON value. The expected text
// only shapes the error message.
const std::string& text(const Json& j, std::string_view expected = "a string") {
    if (!j.is_string()) invalid_type(j, expected);
    return j.get_ref<const std::string&>();
}

template <class Int>
Int integer(const Json& j, std::string_view type_name) {
    // Unsigned is tested first because is_number_integer() is also true for unsigned values, and
    // one above the int64 range would turn negative if read as signed. For i32, 2147483647 passes
    // and 2147483648 is refused.
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
        return static_cast<Int>(v);
    }
    // Negative numbers arrive here, and so may positive ones in a value built in code, hence both
    // bounds. For u32, -1 fails the lower one. The upper test runs only for positive values, since
    // a cast to unsigned would make a negative one huge.
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
        return static_cast<Int>(v);
    }
    // Floats end here as well, so 1.0 is not accepted as an integer.
    invalid_type(j, type_name);
}

struct Field {
    std::string_view name;
    bool optional;
};

// Object (by key) or array (by position) of a record's fields.
template <class OnField>
void read_fields(const Json& j, std::span<const Field> fields, std::string_view whole, std::string_view too_few,
                 OnField&& on_field) {
    if (j.is_array()) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            // By position even optional fields must be present, as null if need be: eleven
            // elements for twelve fields fail with "invalid length 11". The elements before the
            // gap have already gone to on_field, so an error in one of them is reported first.
            if (k >= j.size()) fail(fmt::format("invalid length {}, expected {}", j.size(), too_few));
            on_field(k, j[k]);
        }
        if (j.size() > fields.size())
            fail(fmt::format("invalid length {}, expected {} elements in sequence", j.size(), fields.size()));
        return;
    }
    if (!j.is_object()) invalid_type(j, whole);
    // Tracks which fields have turned up, since keys may come in any order. Keys that match no
    // field are ignored.
    std::vector<bool> seen(fields.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].name != it.key()) continue;
            // parse_json_strict already refuses repeats; a built value cannot hold one.
            seen[k] = true;
            on_field(k, it.value());
        }
    }
    // Runs after all keys were read, so a bad value is reported before a missing field. If several
    // are missing, the first in table order is named.
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (!seen[k] && !fields[k].optional) fail(fmt::format("missing field `{}`", fields[k].name));
}

constexpr std::string_view kStatusNames[] = {"running", "idle", "exited", "suspended"};

// Accepts "running" or the map form {"running": null}. The map must have exactly one key, and its
// value must be null because a status carries no data.
SessionStatus status_from(const Json& j) {
    // fail() does not return, so the lambda needs no value after it. kStatusNames only feeds the
    // list in the message; the lookup itself is status_from_wire_name.
    auto by_name = [](const std::string& n) {
        if (auto s = status_from_wire_name(n)) return *s;
        fail(fmt::format("unknown variant `{}`, expected {}", n, detail::variant_list(kStatusNames)));
    };
    if (j.is_string()) return by_name(j.get_ref<const std::string&>());
    if (!j.is_object()) invalid_type(j, "string or map");
    if (j.size() != 1) fail("invalid value: map, expected map with a single key");
    auto it = j.begin();
    auto s = by_name(it.key());
    if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
    return s;
}

Timestamp timestamp_from(const Json& j) {
    auto t = Timestamp::parse_rfc3339(text(j, "an RFC 3339 formatted date and time string"));
    if (!t) fail(t.error().message());
    return *t;
}

// Reads {"type": "Agent", "template": "x"} or ["Agent", "x"], and for a shell {"type": "Shell"} or
// ["Shell"]. The object form ignores extra keys, while the array form refuses extra elements.
SessionKind kind_from(const Json& j) {
    static constexpr std::string_view kNames[] = {"Shell", "Agent"};
    // Points into j, as do the entries of rest, so nothing is copied until the template is taken.
    // It is set in both branches that go on, as the third one throws.
    const Json* tag = nullptr;
    std::vector<const Json*> rest;  // array form: the elements after the tag
    if (j.is_array()) {
        if (j.empty()) fail("missing field `type`");
        tag = &j[0];
        for (std::size_t k = 1; k < j.size(); ++k) rest.push_back(&j[k]);
    } else if (j.is_object()) {
        auto it = j.find("type");
        if (it == j.end()) fail("missing field `type`");
        tag = &*it;
    } else {
        invalid_type(j, "internally tagged enum SessionKind");
    }
    if (!tag->is_string()) invalid_type(*tag, "variant identifier");
    const auto& name = tag->get_ref<const std::string&>();
    if (name == "Shell") {
        // Lengths in these messages leave out the tag: ["Shell", "x"] is reported as length 1.
        if (j.is_array() && !rest.empty())
            fail(fmt::format("invalid length {}, expected 0 elements in sequence", rest.size()));
        return SessionKind::shell();
    }
    if (name != "Agent")
        fail(fmt::format("unknown variant `{}`, expected {}", name, detail::variant_list(kNames)));
    if (j.is_array()) {
        if (rest.empty()) fail("invalid length 0, expected struct variant SessionKind::Agent with 1 element");
        // Read before the length test, so ["Agent", 5, 6] complains about the type of 5 and not
        // about the extra element.
        std::string tmpl = text(*rest[0]);
        if (rest.size() > 1) fail(fmt::format("invalid length {}, expected 1 element in sequence", rest.size()));
        return SessionKind::agent(std::move(tmpl));
    }
    auto t = j.find("template");
    if (t == j.end()) fail("missing field `template`");
    return SessionKind::agent(text(*t));
}

// The position in this table is the case number in info_from and the slot in the array form, and
// it matches the order in write_session_info_fields. Moving a row means moving it in all three.
// The flag marks fields that an object may leave out.
constexpr Field kInfoFields[] = {
    {"id", false},         {"name", false},       {"host_id", false}, {"shell", false},
    {"cwd", true},         {"status", false},     {"kind", false},    {"created_at", false},
    {"last_activity", false}, {"pid", true},      {"exit_code", true}, {"tags", false},
};

// The lambda gets the table index of a field, so one switch serves objects and arrays alike. Any
// failure throws, and the half-filled record is lost with it.
SessionInfo info_from(const Json& j) {
    SessionInfo s;
    read_fields(j, kInfoFields, "struct SessionInfo", "struct SessionInfo with 12 elements",
                [&](std::size_t k, const Json& v) {
                    switch (k) {
                    case 0: {
                        auto id = Uuid::parse(text(v, "a formatted UUID string"));
                        if (!id) fail("UUID parsing failed: " + id.error().message());
                        s.id = *id;
                        break;
                    }
                    case 1: s.name = text(v); break;
                    case 2: s.host_id = text(v); break;
                    case 3: s.shell = text(v); break;
                    case 4:
                        // An explicit null ends up the same as a missing key: no value. pid and
                        // exit_code below follow the same rule.
                        if (v.is_null()) s.cwd.reset();
                        else s.cwd = std::filesystem::path(text(v, "path string"));
                        break;
                    case 5: s.status = status_from(v); break;
                    case 6: s.kind = kind_from(v); break;
                    case 7: s.created_at = timestamp_from(v); break;
                    case 8: s.last_activity = timestamp_from(v); break;
                    case 9:
                        if (v.is_null()) s.pid.reset();
                        else s.pid = integer<std::uint32_t>(v, "u32");
                        break;
                    case 10:
                        if (v.is_null()) s.exit_code.reset();
                        else s.exit_code = integer<std::int32_t>(v, "i32");
                        break;
                    case 11:
                        if (!v.is_array()) invalid_type(v, "a sequence");
                        // The list starts empty, so the tags come from this array alone, in its
                        // order, duplicates included. One element that is not a string fails the
                        // whole record.
                        s.tags.clear();
                        for (const auto& t : v) s.tags.push_back(text(t));
                        break;
                    }
                });
    return s;
}

// The boundary between exceptions and Results. Only DecodeFailure is turned into an error;
// anything else, such as std::bad_alloc, passes through to the caller.
template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
    try {
        return f();
    } catch (DecodeFailure& e) {
        return Error(std::move(e.message));
    }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
    auto doc = quorl::json::parse_document(text);
    if (!doc) return std::move(doc).error();
    // doc is a local about to end, so the parsed tree is moved out rather than copied.
    return std::move(doc->value);
}

Result<SessionInfo> session_info_from_json(const Json& value) {
    return guarded([&] { return info_from(value); });
}

// Syntax errors and errors in the fields reach the caller through the same Result, told apart only
// by their message.
Result<SessionInfo> session_info_from_json_text(std::string_view text) {
    auto j = parse_json_strict(text);
    if (!j) return std::move(j).error();
    return session_info_from_json(*j);
}

Result<SessionKind> session_kind_from_json(const Json& value) {
    return guarded([&] { return kind_from(value); });
}

}  // namespace quorl::protocol
