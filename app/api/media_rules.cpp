/*
 * Turns the text of a media request into ranges, content types and URLs, with no I/O and no shared
 * state. A Range value goes through is_visible_ascii and then parse_range, and the resulting
 * ByteRange meets the file size in plan_range, which decides between 206 and 416. In the other
 * direction media_url builds the URL that the /stream route takes apart again, encoding both of
 * its parts with percent_encode.
 */
#include "api/media_rules.hpp"

#include <array>
#include <utility>

namespace quorl::app::api {

namespace {

// Optional "+", then one or more digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    // One "+" at most is dropped, so "+5" gives 5 while "+" alone and "++5" give none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests that v * 10 + d fits without computing it. With v = 1844674407370955161 the digit
        // 5 still passes and gives UINT64_MAX, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view value) {
    constexpr std::string_view prefix = "bytes=";
    if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
    value.remove_prefix(prefix.size());
    const auto dash = value.find('-');
    // Refusing a second dash rules out lists such as "bytes=0-9,20-29". A suffix form such as
    // "bytes=-500" fails on the next step, because its start is empty.
    if (dash == std::string_view::npos || value.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    auto start = parse_number(value.substr(0, dash));
    if (!start) return std::nullopt;
    ByteRange r{*start, std::nullopt};
    const auto rest = value.substr(dash + 1);
    if (!rest.empty()) {
        auto end = parse_number(rest);
        if (!end || *end < *start) return std::nullopt;
        r.end = *end;
    }
    return r;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view mime_from_ext(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> table{{
        {"mp4", "video/mp4"},       {"m4v", "video/mp4"},        {"webm", "video/webm"},
        {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},  {"mkv", "video/x-matroska"},
        {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
        {"flac", "audio/flac"},     {"aac", "audio/mp4"},        {"m4a", "audio/mp4"},
        {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},       {"webp", "image/webp"},      {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
    }};
    const auto dot = path.rfind('.');
    // Without a dot the whole path is compared. A last dot in a directory name leaves a slash in
    // the text, as in "a.b/c", which matches no entry.
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [e, type] : table) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

RangePlan plan_range(const ByteRange& range, std::uint64_t size) {
    RangePlan p;
    // Also catches size 0, so size - 1 below cannot wrap. For size 500 the range 100-999 is
    // clamped to 100-499, length 400.
    if (range.start >= size) return p;
    p.satisfiable = true;
    p.start = range.start;
    p.end = range.end && *range.end <= size - 1 ? *range.end : size - 1;
    p.length = p.end - p.start + 1;
    return p;
}

std::string percent_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so that a byte above 0x7F still gives two indexes in 0..15: 0xC3 becomes "%C3".
    for (unsigned char c : bytes) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string media_url(std::uint16_t port, std::string_view path, std::string_view host_id) {
    // The route puts this slash back in front of its capture. "/a b.mp4" with an empty host ends
    // in "/stream/a%20b.mp4?host_id=", which is served as a local file.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return "http://127.0.0.1:" + std::to_string(port) + "/stream/" + percent_encode(path, true) +
           "?host_id=" + percent_encode(host_id, false);
}

}  // namespace quorl::app::api
