// The pure rules of the media route: the Range header, the content type by
// extension, the range arithmetic against a file size, and the URL that
// media_proxy_url hands to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::app::api {

// One inclusive byte range; end absent means "to the end of the file".
struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    bool operator==(const ByteRange&) const = default;
};

// Only the single form "bytes=START-[END]" with decimal numbers (a leading
// "+" allowed) and END >= START; anything else gives none, so the whole
// file is served.
std::optional<ByteRange> parse_range(std::string_view value);

// Whether a header value may be read as text: bytes 0x20..0x7E and tabs only.
bool is_visible_ascii(std::string_view value);

// The content type of a path by the text after its last dot, case-folded.
std::string_view mime_from_ext(std::string_view path);

// A range applied to a file of `size` bytes: unsatisfiable (416) when the
// start is not below the size, else the clamped inclusive end and length.
struct RangePlan {
    bool satisfiable = false;
    std::uint64_t start = 0, end = 0, length = 0;
};
RangePlan plan_range(const ByteRange& range, std::uint64_t size);

// Percent-encodes every byte outside [A-Za-z0-9-._~] and, when keep_slash,
// outside "/" too.
std::string percent_encode(std::string_view bytes, bool keep_slash);

// "http://127.0.0.1:{port}/stream/{path}?host_id={host}" with the path's
// first "/" dropped and both parts percent-encoded (the slashes of the path
// kept), so ordinary paths give the same URL as plain insertion would.
std::string media_url(std::uint16_t port, std::string_view path, std::string_view host_id);

}  // namespace quorl::app::api
