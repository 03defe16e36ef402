#include "quorl/base/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace quorl::json {

namespace {

// Aborts a parse from inside the callback.
struct ParseStop {
    std::string message;
};

void check_depth(const nlohmann::json& v, std::size_t depth, std::size_t max_depth) {
    if (v.is_binary()) fail("invalid type: byte array, expected a JSON value");
    if (!v.is_structured()) return;
    if (depth > max_depth) fail("recursion limit exceeded");
    for (const auto& e : v) check_depth(e, depth + 1, max_depth);
}

}  // namespace

const std::vector<std::string>* Document::repeated_keys(const Json& object) const {
    if (repeated_.empty() || !object.is_object()) return nullptr;
    auto it = repeated_.find(&object.get_ref<const Json::object_t&>());
    return it == repeated_.end() ? nullptr : &it->second;
}

Result<Document> parse_document(std::string_view text, ParseRules rules) {
    Document doc;
    // Keys of each open object, and the ones given twice.
    struct Open {
        std::set<std::string, std::less<>> keys;
        std::vector<std::string> repeated;
    };
    std::vector<Open> open;
    auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (static_cast<std::size_t>(depth) >= rules.max_depth) throw ParseStop{"recursion limit exceeded"};
                if (ev == Json::parse_event_t::object_start) open.emplace_back();
                break;
            case Json::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (open.back().keys.insert(k).second) break;
                if (rules.refuse_repeated_keys) throw ParseStop{"duplicate field `" + k + "`"};
                auto& rep = open.back().repeated;
                if (std::find(rep.begin(), rep.end(), k) == rep.end()) rep.push_back(k);
                break;
            }
            case Json::parse_event_t::object_end:
                // The object's storage lives on the heap: its address stays
                // while the tree around it grows or is moved.
                if (!open.back().repeated.empty())
                    doc.repeated_[&parsed.get_ref<const Json::object_t&>()] = std::move(open.back().repeated);
                open.pop_back();
                break;
            default: break;
        }
        return true;
    };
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
    return doc;
}

Result<Json> from_value(const nlohmann::json& value, std::size_t max_depth) {
    return read([&] {
        check_depth(value, 1, max_depth);
        return Json(value);
    });
}

void fail(std::string message) { throw RecordFault{std::move(message)}; }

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
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + number_text(v.get<double>()) + "`";
        case Json::value_t::string:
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

double Reader::number(const Json& v) const {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.get<double>();
}

std::uint64_t Reader::unsigned_int(const Json& v, std::uint64_t max, const char* type_name) const {
    auto out_of_range = [&] { fail("invalid value: " + describe(v) + ", expected " + type_name); };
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
