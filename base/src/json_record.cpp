/*
 * Parses JSON text into a Document that also knows which of its objects repeated a key, and reads
 * single JSON values into C++ types with uniform messages. parse_document follows the parser
 * through a callback that keeps a stack of open containers. Repeats are noted by path during the
 * parse and turned into object addresses afterwards, which repeated_keys then looks up. The Reader
 * methods each check one value and report a mismatch through fail, which throws; parse_document
 * returns its errors in the Result instead.
 */
#include "quorl/base/json_record.hpp"
#include "quorl/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace quorl::json {

namespace {

// Aborts a parse from inside the callback.
struct ParseStop {
    std::string message;
};

// The root counts as depth 1 and scalars add nothing: with max_depth 1, [1] passes, while [[1]]
// fails when the inner array arrives at depth 2. The test comes before the loop, so this recursion
// is itself bounded by max_depth. Binary values are refused at any depth.
void check_depth(const nlohmann::json& v, std::size_t depth, std::size_t max_depth) {
    if (v.is_binary()) fail("invalid type: byte array, expected a JSON value");
    if (!v.is_structured()) return;
    if (depth > max_depth) fail("recursion limit exceeded");
    for (const auto& e : v) check_depth(e, depth + 1, max_depth);
}

}  // namespace

// The lookup is by the address of the object's storage, not by its content, so pass a reference
// into this document's tree; a copy lives elsewhere and has no entry. nullptr means no repeats
// were recorded.
const std::vector<std::string>* Document::repeated_keys(const Json& object) const {
    if (repeated_.empty() || !object.is_object()) return nullptr;
    auto it = repeated_.find(&object.get_ref<const Json::object_t&>());
    return it == repeated_.end() ? nullptr : &it->second;
}

Result<Document> parse_document(std::string_view text, ParseRules rules) {
    // How an open container is reached from its parent: a key or an index.
    struct Step {
        std::string key;
        std::size_t index = 0;
        bool by_index = false;
    };
    // One container the parser has entered but not left. The bottom of the stack is the root,
    // whose step stays empty.
    struct Open {
        Step step;
        bool object = false;
        std::string key;             // the member being read (objects)
        std::size_t next_index = 0;  // the next element (arrays)
        std::set<std::string, std::less<>> keys;
        std::vector<std::string> repeated;
    };
    std::vector<Open> open;
    // Objects with a repeated key, by path; resolved once the tree is whole,
    // since a repeated key replaces a subtree that was already built.
    std::vector<std::pair<std::vector<Step>, std::vector<std::string>>> noted;

    // Gives the position, in the innermost open container, of the value about to start. In an
    // array it also advances next_index, so it must run exactly once per element or the later
    // paths point at the wrong ones.
    auto step_into_parent = [&]() -> Step {
        Step step;
        if (open.empty()) return step;
        auto& parent = open.back();
        if (parent.object) step.key = parent.key;
        else step.by_index = true, step.index = parent.next_index++;
        return step;
    };
    auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                // The library passes depth 0 for the root, so max_depth 1 allows [1] and stops at
                // the second bracket of [[1]], the same limit check_depth applies.
                if (static_cast<std::size_t>(depth) >= rules.max_depth) throw ParseStop{"recursion limit exceeded"};
                Open o;
                o.step = step_into_parent();
                o.object = ev == Json::parse_event_t::object_start;
                open.push_back(std::move(o));
                break;
            }
            // A scalar needs no path of its own; the call is made to advance the index when the
            // parent is an array.
            case Json::parse_event_t::value: step_into_parent(); break;
            case Json::parse_event_t::key: {
                auto& top = open.back();
                top.key = parsed.get<std::string>();
                // insert reports false when the key was seen before in this same object; equal
                // keys in different objects do not clash.
                if (top.keys.insert(top.key).second) break;
                if (rules.refuse_repeated_keys) throw ParseStop{"duplicate field `" + top.key + "`"};
                // A key that comes three times is still listed once.
                if (std::find(top.repeated.begin(), top.repeated.end(), top.key) == top.repeated.end())
                    top.repeated.push_back(top.key);
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                // The closing container is still on the stack, so its own step ends the path. The
                // root's empty step is skipped by starting at 1. For {"a":[{"b":1,"b":2}]} the
                // path is key a, then index 0, and the noted key is b. Arrays leave repeated empty
                // and are not noted.
                if (!open.back().repeated.empty()) {
                    std::vector<Step> path;
                    for (std::size_t k = 1; k < open.size(); ++k) path.push_back(open[k].step);
                    noted.emplace_back(std::move(path), std::move(open.back().repeated));
                }
                open.pop_back();
                break;
        }
        // Keeping every value matters: dropping an element here would shift the array indexes
        // stored in the paths.
        return true;
    };
    Document doc;
    try {
        doc.value = Json::parse(text.begin(), text.end(), cb);
    } catch (ParseStop& e) {
        return Error(std::move(e.message));
    } catch (const Json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view m = e.what();
        if (auto p = m.find("] "); p != std::string_view::npos && m.front() == '[') m.remove_prefix(p + 2);
        return Error(std::string(m));
    }
    for (auto& [path, keys] : noted) {
        // A later repeated key above may have replaced the noted object.
        const Json* node = &doc.value;
        // Every step checks the kind and bounds again, since the final tree may hold something
        // else at this place. In {"a":{"b":1,"b":2},"a":5} the path leads to 5, which is no
        // object, and the note is skipped.
        for (const auto& step : path) {
            if (step.by_index) {
                node = node->is_array() && step.index < node->size() ? &(*node)[step.index] : nullptr;
            } else if (node->is_object()) {
                auto it = node->find(step.key);
                node = it == node->end() ? nullptr : &*it;
            } else {
                node = nullptr;
            }
            if (!node) break;
        }
        if (!node || !node->is_object()) continue;
        // An object's storage lives on the heap: its address stays while
        // the document is moved.
        auto& slot = doc.repeated_[&node->get_ref<const Json::object_t&>()];
        // Two notes can share one path: in {"a":{"b":1,"b":2},"a":{"b":3,"b":4}} both resolve to
        // the surviving object, so b is added just once.
        for (auto& k : keys)
            if (std::find(slot.begin(), slot.end(), k) == slot.end()) slot.push_back(std::move(k));
    }
    return doc;
}

// The check runs before the conversion, so a value that is too deep or holds binary data is not
// converted at all.
Result<Json> from_value(const nlohmann::json& value, std::size_t max_depth) {
    return read([&] {
        check_depth(value, 1, max_depth);
        return Json(value);
    });
}

// Does not return. Callers rely on this: the code after a failed check assumes the value has the
// right type.
void fail(std::string message) { throw RecordFault{std::move(message)}; }

// Uses the shortest digits that read back as the same double. Text that looks like an integer gets
// ".0", so 3 becomes 3.0, while 1e+30 stays as it is; the n in the search set keeps nan and inf
// unchanged.
std::string number_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "unit value";
        case Json::value_t::boolean: return describe_bool(v.get<bool>());
        case Json::value_t::number_integer: return describe_integer(v.get<std::int64_t>());
        // Kept apart from the signed case so that integers above the int64 maximum print
        // correctly.
        case Json::value_t::number_unsigned: return describe_integer(v.get<std::uint64_t>());
        case Json::value_t::number_float: return "floating point `" + number_text(v.get<double>()) + "`";
        case Json::value_t::string:
            // dump adds the quotes and escapes. The replace handler matters because the default
            // one throws on invalid UTF-8, which would hide the message being built.
            return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
    }
    return "value";
}

void invalid_type(const Json& v, std::string_view expected) {
    fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string Reader::text(const Json& v) const {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

std::optional<std::string> Reader::opt_text(const Json& v) const {
    if (v.is_null()) return std::nullopt;
    return text(v);
}

bool Reader::flag(const Json& v) const {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

// Integers are accepted too; those beyond 2^53 may be rounded.
double Reader::number(const Json& v) const {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.get<double>();
}

// With max 255, both -1 and 256 give "invalid value", while 3.0 gives "invalid type", because a
// float is not converted even when it is whole.
std::uint64_t Reader::unsigned_int(const Json& v, std::uint64_t max, const char* type_name) const {
    auto out_of_range = [&] { fail("invalid value: " + describe(v) + ", expected " + type_name); };
    // The library counts unsigned values as integers as well, so both tests are needed to single
    // out the signed ones. The sign is checked before the cast, which would turn -1 into a huge
    // number.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0 || static_cast<std::uint64_t>(i) > max) out_of_range();
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > max) out_of_range();
        return u;
    }
    invalid_type(v, type_name);
}

// One value that is not a string, null included, fails the whole map.
std::map<std::string, std::string> Reader::text_map(const Json& v) const {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = text(it.value());
    return out;
}

bool Reader::is_in(const std::vector<std::string>& keys, const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

void Reader::duplicate(const char* key) { fail(std::string("duplicate field `") + key + "`"); }

void Reader::missing(const char* key) { fail(std::string("missing field `") + key + "`"); }

void Reader::too_short(std::size_t len, const char* name, std::size_t fields) {
    fail("invalid length " + std::to_string(len) + ", expected " + name + " with " + std::to_string(fields) +
         " elements");
}

void Reader::too_long(std::size_t len) {
    fail("invalid length " + std::to_string(len) + ", expected fewer elements in array");
}

}  // namespace quorl::json
