// Strict JSON text and the records read from it. One parse for every stored
// or received JSON text: one value and nothing but white space after it, a
// nesting limit, finite numbers, UTF-8 only; a key given twice is either
// refused at once or noted for the records that care (a free-form map keeps
// its last value). Records are objects (by key, with an alternative name)
// or arrays (by position), and every fault reads as one format:
// "invalid type: integer `5`, expected a string", "missing field `name`",
// "duplicate field `id`", "invalid length 1, expected ...".
//
// Separate target (quorl_base_json): nlohmann stays out of quorl_base.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorl/base/error.hpp"

namespace quorl::json {

using Json = nlohmann::ordered_json;

struct ParseRules {
    // Containers open at once; the outermost value counts as one.
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
    // true: a repeated key refuses the text ("duplicate field `k`").
    // false: the object keeps the last value and the key is noted.
    bool refuse_repeated_keys = true;
};

// A parsed text and, per object, the keys it was given more than once. The
// notes name objects by address, so a document is moved, never copied.
class Document {
public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Json value;
    const std::vector<std::string>* repeated_keys(const Json& object) const;

private:
    friend Result<Document> parse_document(std::string_view text, ParseRules rules);
    std::unordered_map<const void*, std::vector<std::string>> repeated_;
};

Result<Document> parse_document(std::string_view text, ParseRules rules = {});

// A value already parsed elsewhere (a command argument), refused past
// max_depth levels or when it holds bytes. Keys come in the order the
// source kept them.
Result<Json> from_value(const nlohmann::json& value, std::size_t max_depth);

// ---- reading records --------------------------------------------------------

// Thrown by the readers below; read() turns it into an Error.
struct RecordFault {
    std::string message;
};

[[noreturn]] void fail(std::string message);
// A double as written and described: shortest round-trip form, with ".0"
// when it would read back as an integer.
std::string number_text(double d);
// How an unexpected value is named: "unit value", "integer `5`",
// "floating point `20.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);

class Reader;

template <class R>
struct Field {
    using Record = R;
    const char* key;
    const char* alt;  // the snake_case name, or nullptr
    bool required;
    void (*read)(const Reader&, const Json&, R&);
};

// Reads values of one document; knows its repeated keys.
class Reader {
public:
    explicit Reader(const Document* doc = nullptr) : doc_(doc) {}

    std::string text(const Json& v) const;
    std::optional<std::string> opt_text(const Json& v) const;  // null: none
    bool flag(const Json& v) const;
    double number(const Json& v) const;  // any JSON number, as "f64"
    // Unsigned integer of the type named (e.g. "u16").
    std::uint64_t unsigned_int(const Json& v, std::uint64_t max, const char* type_name) const;
    template <class U>
    U unsigned_as(const Json& v, const char* type_name) const {
        return static_cast<U>(unsigned_int(v, std::numeric_limits<U>::max(), type_name));
    }
    // Object of texts; a repeated key keeps its last value.
    std::map<std::string, std::string> text_map(const Json& v) const;

    template <class T, class F>
    std::vector<T> list(const Json& v, F&& element) const {
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(element(*this, e));
        return out;
    }

    // An object by key (or alternative name), or an array by position with
    // at least min_elements of the fields. F is a Field, or a caller's own
    // field type with the same members and more.
    template <class F, std::size_t N>
    typename F::Record record(const Json& v, const char* name, const std::array<F, N>& fields,
                              std::size_t min_elements) const {
        typename F::Record r{};
        if (v.is_object()) {
            const auto* repeated = doc_ ? doc_->repeated_keys(v) : nullptr;
            std::array<bool, N> seen{};
            for (auto it = v.begin(); it != v.end(); ++it) {
                for (std::size_t f = 0; f < N; ++f) {
                    if (it.key() != fields[f].key && !(fields[f].alt && it.key() == fields[f].alt)) continue;
                    if (seen[f] || (repeated && is_in(*repeated, it.key()))) duplicate(fields[f].key);
                    seen[f] = true;
                    fields[f].read(*this, it.value(), r);
                    break;
                }
            }
            for (std::size_t f = 0; f < N; ++f)
                if (fields[f].required && !seen[f]) missing(fields[f].key);
            return r;
        }
        if (v.is_array()) {
            const std::size_t len = v.size();
            for (std::size_t f = 0; f < N && f < len; ++f) fields[f].read(*this, v[f], r);
            if (len < min_elements) too_short(len, name, N);
            if (len > N) too_long(len);
            return r;
        }
        invalid_type(v, name);
    }

private:
    static bool is_in(const std::vector<std::string>& keys, const std::string& k);
    [[noreturn]] static void duplicate(const char* key);
    [[noreturn]] static void missing(const char* key);
    [[noreturn]] static void too_short(std::size_t len, const char* name, std::size_t fields);
    [[noreturn]] static void too_long(std::size_t len);

    const Document* doc_;
};

// Runs a reader, a fault becoming the error.
template <class F>
auto read(F&& f) -> Result<decltype(f())> {
    try {
        return f();
    } catch (RecordFault& e) {
        return Error(std::move(e.message));
    }
}

}  // namespace quorl::json
