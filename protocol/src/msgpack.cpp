/*
 * Writes MessagePack values in their shortest integer and length forms and reads them back without
 * copying. Reading has two stages: read_value checks a value and all it contains once, bounds and
 * nesting included, and after that parse_validated and Items walk the same bytes without looking
 * at errors. Those two must therefore be used only on bytes that read_value accepted. Values point
 * into the input, which has to outlive them.
 */
#include "quorl/protocol/msgpack.hpp"

#include "byte_blocks.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace quorl::protocol::msgpack {

namespace {

// Highest byte first, and only the low `bytes` bytes of v: 0x1234 with 2 gives 0x12, 0x34.
// Writer::sint relies on the cut to shorten negative numbers.
inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Does no bounds check, so the caller must have made sure that the bytes are there; at most 8 fit
// the result.
inline std::uint64_t get_be(const std::uint8_t* p, int bytes) noexcept {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | p[k];
    return v;
}

const std::string kEof = "failed to fill whole buffer";

// Header of one value. Containers stop at their first element; everything
// else runs to its end. Returns false with err set on truncation.
bool parse_header(const std::uint8_t*& p, const std::uint8_t* end, Value& v, std::string& err) {
    if (p >= end) {
        err = "IO error while reading marker: " + kEof;
        return false;
    }
    const std::uint8_t m = *p++;
    v.marker = m;
    // Compares against the bytes left instead of forming p + n, which could point far past the
    // buffer when a length field claims a huge size.
    auto need = [&](std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n) {
            err = "IO error while reading data: " + kEof;
            return false;
        }
        return true;
    };
    // For markers followed by a length field: 0xd9 0x05 announces a string of five bytes. For
    // arrays and maps the length is a count of elements or pairs, not bytes, so it cannot be
    // checked against the input here and p stays at the first element.
    auto sized = [&](Type t, int lenbytes) {
        if (!need(lenbytes)) return false;
        std::uint64_t n = get_be(p, lenbytes);
        p += lenbytes;
        v.type = t;
        v.len = static_cast<std::uint32_t>(n);
        if (t == Type::Array || t == Type::Map) {
            v.ptr = p;
            return true;
        }
        if (!need(n)) return false;
        v.ptr = p;
        p += n;
        return true;
    };
    if (m <= 0x7f) {
        v.type = Type::UInt;
        v.u = m;
    } else if (m >= 0xe0) {
        v.type = Type::Int;
        // The marker byte is the number itself: 0xff is -1 and 0xe0 is -32.
        v.i = static_cast<std::int8_t>(m);
    } else if (m >= 0xa0 && m <= 0xbf) {
        v.type = Type::Str;
        // The low five bits hold the length, so 0xa5 is a string of five bytes. Arrays and maps
        // below keep their count in the low four.
        v.len = m & 0x1f;
        if (!need(v.len)) return false;
        v.ptr = p;
        p += v.len;
    } else if (m >= 0x90 && m <= 0x9f) {
        v.type = Type::Array;
        v.len = m & 0x0f;
        v.ptr = p;
    } else if (m >= 0x80 && m <= 0x8f) {
        v.type = Type::Map;
        v.len = m & 0x0f;
        v.ptr = p;
    } else {
        switch (m) {
        case 0xc0: v.type = Type::Nil; break;
        case 0xc2: v.type = Type::Bool; v.b = false; break;
        case 0xc3: v.type = Type::Bool; v.b = true; break;
        case 0xcc: case 0xcd: case 0xce: case 0xcf: {
            // The four markers stand for 1, 2, 4 and 8 bytes, so 0xce gives 1 << 2 = 4.
            int n = 1 << (m - 0xcc);
            if (!need(n)) return false;
            v.type = Type::UInt;
            v.u = get_be(p, n);
            p += n;
            break;
        }
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
            int n = 1 << (m - 0xd0);
            if (!need(n)) return false;
            std::uint64_t raw = get_be(p, n);
            p += n;
            v.type = Type::Int;
            // Sign-extend from n bytes.
            int shift = 64 - 8 * n;
            // Shifting up puts the sign bit of the n-byte number at bit 63, and the signed shift
            // back copies it down. For 0xff38 in two bytes the shift is 48 and the result -200.
            v.i = static_cast<std::int64_t>(raw << shift) >> shift;
            break;
        }
        case 0xca: {
            if (!need(4)) return false;
            v.type = Type::Float;
            v.f = std::bit_cast<float>(static_cast<std::uint32_t>(get_be(p, 4)));
            p += 4;
            break;
        }
        case 0xcb: {
            if (!need(8)) return false;
            v.type = Type::Float;
            v.f = std::bit_cast<double>(get_be(p, 8));
            p += 8;
            break;
        }
        case 0xd9: return sized(Type::Str, 1);
        case 0xda: return sized(Type::Str, 2);
        case 0xdb: return sized(Type::Str, 4);
        case 0xc4: return sized(Type::Bin, 1);
        case 0xc5: return sized(Type::Bin, 2);
        case 0xc6: return sized(Type::Bin, 4);
        case 0xdc: return sized(Type::Array, 2);
        case 0xdd: return sized(Type::Array, 4);
        case 0xde: return sized(Type::Map, 2);
        case 0xdf: return sized(Type::Map, 4);
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
            std::size_t n = std::size_t{1} << (m - 0xd4);
            // One more than the data, for the type byte, which is stepped over and not kept in the
            // Value.
            if (!need(1 + n)) return false;
            v.type = Type::Ext;
            ++p;  // ext type byte
            v.ptr = p;
            v.len = static_cast<std::uint32_t>(n);
            p += n;
            break;
        }
        case 0xc7: case 0xc8: case 0xc9: {
            int lb = 1 << (m - 0xc7);
            if (!need(lb + 1)) return false;
            std::uint64_t n = get_be(p, lb);
            p += lb + 1;
            if (!need(n)) return false;
            v.type = Type::Ext;
            v.ptr = p;
            v.len = static_cast<std::uint32_t>(n);
            p += n;
            break;
        }
        default:  // 0xc1
            err = "wrong msgpack marker Reserved";
            return false;
        }
    }
    return true;
}

// Validates one value and everything inside it; on success p is past it.
// Iterative over elements so that a long flat array costs no recursion.
bool validate(const std::uint8_t*& p, const std::uint8_t* end, std::size_t depth, std::string& err) {
    Value v;
    if (!parse_header(p, end, v, err)) return false;
    if (v.type != Type::Array && v.type != Type::Map) return true;
    // The outermost container has depth 0, so kDepthLimit nested containers pass and one more
    // fails. This bounds the recursion below, whatever the input.
    if (depth + 1 > kDepthLimit) {
        err = "depth limit exceeded";
        return false;
    }
    // Widened to 64 bits, since twice a 32-bit pair count may not fit in 32. A false, huge count
    // costs no memory: every element needs at least one byte, so the loop stops when the input
    // ends.
    std::uint64_t n = v.type == Type::Map ? 2ull * v.len : v.len;
    const std::uint8_t* scalar_until = p;  // after a block that did not fit, go element-wise past it
    while (n > 0) {
        // Byte vectors: 64 wire bytes at a time while they hold only small
        // integers (and one more byte is there for a trailing marker's value).
        detail::ByteBlock b;
        if (p >= scalar_until && end - p >= 65) {
            // A block may run past the end of this container, so it is taken only if all its
            // elements still belong here. If it ends in a marker whose value lies in the next
            // byte, that byte is consumed too, which is why 65 had to be available.
            if (detail::classify_block(p, b) && static_cast<std::uint64_t>(detail::block_elements(b)) <= n) {
                n -= static_cast<std::uint64_t>(detail::block_elements(b));
                p += b.pending ? 65 : 64;
                continue;
            }
            scalar_until = p + 64;
        }
        // Small integers skip the recursive call. Two bytes must remain because 0xcc needs its
        // value; a last lone byte goes to validate(), which reports a truncation if there is one.
        if (end - p >= 2 && (*p < 0x80 || *p == 0xcc)) {
            p += *p == 0xcc ? 2 : 1;
        } else if (!validate(p, end, depth + 1, err)) {
            return false;
        }
        --n;
    }
    return true;
}

// Skips a validated value.
const std::uint8_t* skip_validated(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    // Counts the values still to pass, which replaces recursion. For 0x92 0x01 0x92 0x02 0x03 it
    // goes from 1 to 2 at the outer array, to 1 after 0x01, back to 2 at the inner array, and to 0
    // after 0x03.
    std::uint64_t pending = 1;
    std::string unused;
    while (pending > 0) {
        --pending;
        const std::uint8_t m = *p;
        if (m <= 0x7f || m >= 0xe0) { ++p; continue; }
        if (m == 0xcc) { p += 2; continue; }
        Value v;
        parse_header(p, end, v, unused);
        if (v.type == Type::Array) pending += v.len;
        else if (v.type == Type::Map) pending += 2ull * v.len;
    }
    return p;
}

// A length after its marker: `marker` with one byte, the next with two, the
// one after with four. `one_byte` false: the one-byte form does not exist
// (arrays and maps), so `marker` takes two bytes and the next four.
void put_length(std::vector<std::uint8_t>& out, std::uint8_t marker, std::size_t n, bool one_byte) {
    // Steps back so that the +1 and +2 below fit both families: 0xd9 leads to 0xda and 0xdb for
    // strings, and 0xdc becomes 0xdb and leads to 0xdc and 0xdd for arrays.
    if (!one_byte) --marker;
    if (one_byte && n <= 0xff) {
        out.push_back(marker);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(static_cast<std::uint8_t>(marker + 1));
        put_be(out, n, 2);
    } else {
        out.push_back(static_cast<std::uint8_t>(marker + 2));
        put_be(out, n, 4);
    }
}

}  // namespace

// Takes the shortest form that holds v: 100 is the single byte 0x64, 200 is 0xcc 0xc8, and 300 is
// 0xcd 0x01 0x2c.
void Writer::uint(std::uint64_t v) {
    if (v <= 0x7f) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out_.push_back(0xcc);
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xffff) {
        out_.push_back(0xcd);
        put_be(out_, v, 2);
    } else if (v <= 0xffffffffull) {
        out_.push_back(0xce);
        put_be(out_, v, 4);
    } else {
        out_.push_back(0xcf);
        put_be(out_, v, 8);
    }
}

void Writer::sint(std::int64_t v) {
    // Non-negative numbers use the unsigned forms, so a reader of signed fields must accept
    // Type::UInt as well as Type::Int.
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    if (v >= -32) {
        out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
        out_.push_back(0xd0);
        put_be(out_, static_cast<std::uint64_t>(v), 1);
    } else if (v >= -32768) {
        out_.push_back(0xd1);
        // The low two bytes of the two's complement form: -200 is written as 0xff 0x38.
        put_be(out_, static_cast<std::uint64_t>(v), 2);
    } else if (v >= INT32_MIN) {
        out_.push_back(0xd2);
        put_be(out_, static_cast<std::uint64_t>(v), 4);
    } else {
        out_.push_back(0xd3);
        put_be(out_, static_cast<std::uint64_t>(v), 8);
    }
}

void Writer::f64(double v) {
    out_.push_back(0xcb);
    put_be(out_, std::bit_cast<std::uint64_t>(v), 8);
}

void Writer::str(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
    else put_length(out_, 0xd9, n, true);
    out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bin(std::span<const std::uint8_t> b) {
    put_length(out_, 0xc4, b.size(), true);
    out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::array_header(std::uint32_t n) {
    if (n < 16) out_.push_back(static_cast<std::uint8_t>(0x90 | n));
    else put_length(out_, 0xdc, n, false);
}

void Writer::map_header(std::uint32_t n) {
    if (n < 16) out_.push_back(static_cast<std::uint8_t>(0x80 | n));
    else put_length(out_, 0xde, n, false);
}

// Gives the same bytes as calling uint() on each element: {5, 200} becomes 0x92, 0x05, 0xcc, 0xc8.
void Writer::byte_array(std::span<const std::uint8_t> bytes) {
    array_header(static_cast<std::uint32_t>(bytes.size()));
    // One resize to the worst case, one branch-free pass, then trim.
    const std::size_t start = out_.size();
    out_.resize(start + 2 * bytes.size());
    // Taken after the resize, which may have moved the buffer; that is why start is kept as an
    // index.
    std::uint8_t* w = out_.data() + start;
    for (std::uint8_t b : bytes) {
        const unsigned high = b >> 7;
        w[0] = high ? std::uint8_t{0xcc} : b;
        // Written even when b took one byte. The next element then overwrites it, or the final
        // resize cuts it off.
        w[1] = b;
        w += 1 + high;
    }
    out_.resize(static_cast<std::size_t>(w - out_.data()));
}

Result<Value> read_value(std::span<const std::uint8_t> input) {
    const std::uint8_t* p = input.data();
    const std::uint8_t* end = p + input.size();
    std::string err;
    const std::uint8_t* start = p;
    if (!validate(p, end, 0, err)) return Error(std::move(err));
    const std::uint8_t* q = start;
    Value v;
    // Parsed again because validate() keeps its own Value. Bytes after the value are no error:
    // v.end shows where it stopped, and the caller can compare that with the end of its input.
    parse_header(q, end, v, err);
    v.end = p;
    return v;
}

Value parse_validated(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    Value v;
    std::string unused;
    const std::uint8_t* q = p;
    parse_header(q, end, v, unused);
    // For a container the whole content is walked to find its end, while any other value ends
    // where its header parse stopped.
    v.end = (v.type == Type::Array || v.type == Type::Map) ? skip_validated(p, end) : q;
    return v;
}

// The caller must stop once all elements are taken, as nothing here checks left_.
Value Items::next() noexcept {
    // The extent of a container is found only when the element after it is
    // wanted, so a trailing byte vector is never walked just to be skipped.
    if (skip_container_) {
        p_ = skip_validated(p_, end_);
        skip_container_ = false;
    }
    Value v;
    std::string unused;
    const std::uint8_t* q = p_;
    parse_header(q, end_, v, unused);
    if (v.type == Type::Array || v.type == Type::Map) {
        // Only an upper limit, not the true end of this container. p_ stays on its marker so that
        // the next call can skip it from there.
        v.end = end_;
        skip_container_ = true;
    } else {
        v.end = q;
        p_ = q;
    }
    --left_;
    return v;
}

}  // namespace quorl::protocol::msgpack
