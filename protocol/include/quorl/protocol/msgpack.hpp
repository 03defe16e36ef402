// The small MessagePack writer and reader behind every payload. The reader
// keeps each value's marker because the decoding rules depend on it (a field
// index written as uint 16 is refused, texts may arrive as bin).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quorl/base/error.hpp"
#include "quorl/base/text.hpp"

namespace quorl::protocol::msgpack {

inline constexpr std::size_t kDepthLimit = 1024;

// Appends to a caller's buffer; every value in its shortest form.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void nil() { out_.push_back(0xc0); }
    void boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }
    void uint(std::uint64_t v);
    void sint(std::int64_t v);  // zero and positive values take the unsigned forms
    void f64(double v);
    void str(std::string_view s);
    void bin(std::span<const std::uint8_t> b);
    void array_header(std::uint32_t n);
    void map_header(std::uint32_t n);
    // A byte vector as an array of integers (0x00-0x7f as is, else cc XX).
    void byte_array(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t>& buffer() noexcept { return out_; }

private:
    std::vector<std::uint8_t>& out_;
};

enum class Type : std::uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Ext, Array, Map, Reserved };

// One value of a validated payload, pointing into the payload's bytes.
struct Value {
    Type type = Type::Nil;
    std::uint8_t marker = 0xc0;
    bool b = false;
    std::uint64_t u = 0;   // UInt
    std::int64_t i = 0;    // Int (negative fixint and d0-d3 markers)
    double f = 0;          // Float
    const std::uint8_t* ptr = nullptr;  // Str/Bin/Ext bytes; Array/Map first element
    std::uint32_t len = 0;              // bytes, or element / entry count
    // One past the whole value; for a container handed out by Items, only a
    // bound it lies within (its exact end is found lazily).
    const std::uint8_t* end = nullptr;

    std::string_view bytes_view() const noexcept { return {reinterpret_cast<const char*>(ptr), len}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {ptr, len}; }
    // An unsigned integer in the positive fixint, uint 8 or uint 64 form
    // (how a field or variant index may be written in a map key).
    bool is_narrow_index() const noexcept {
        return type == Type::UInt && (marker < 0x80 || marker == 0xcc || marker == 0xcf);
    }
};

// Reads and fully validates the first value of the input (bytes behind it
// are ignored): truncation gives "IO error while reading marker: ..." or
// "IO error while reading data: ...", nesting deeper than kDepthLimit gives
// "depth limit exceeded", the marker c1 "wrong msgpack marker Reserved". No
// length header ever makes the reader allocate.
Result<Value> read_value(std::span<const std::uint8_t> input);

// Walks the elements of a validated Array (or keys and values, alternating,
// of a validated Map).
class Items {
public:
    explicit Items(const Value& container) noexcept
        : p_(container.ptr),
          end_(container.end),
          left_(container.type == Type::Map ? 2ull * container.len : container.len) {}
    bool done() const noexcept { return left_ == 0; }
    std::size_t left() const noexcept { return left_; }
    Value next() noexcept;  // only when !done()

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t left_;
    bool skip_container_ = false;
};

// For validated input only: the value starting at p (inside [p, end)), its
// extent in Value::end.
Value parse_validated(const std::uint8_t* p, const std::uint8_t* end) noexcept;

}  // namespace quorl::protocol::msgpack
