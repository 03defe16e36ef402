/*
 * Turns a request path into the decompressed bytes and MIME type of a file embedded in the
 * executable. load_asset normalises the path, looks for an exact match in the table, checks the
 * entry's range against the blob and decompresses into a new buffer. Nothing is cached, so each
 * request pays for its own decompression.
 */
#include "assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace quorl::shell {

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    // Only the last path segment is searched for a dot: "/v1.2/readme" has no extension, while
    // "/a/app.min.js" gives ".js".
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::string asset_key(std::string_view request_path) {
    if (request_path.empty() || request_path == "/") return "/index.html";
    if (request_path.front() != '/') return "/" + std::string(request_path);
    return std::string(request_path);
}

std::optional<ServedAsset> load_asset(const AssetTable& table, std::string_view request_path) {
    const auto key = asset_key(request_path);
    // The match is case-sensitive, unlike the extension lookup, and a query string left on the
    // path would make it miss.
    auto it = std::find_if(table.assets.begin(), table.assets.end(),
                           [&](const EmbeddedAsset& a) { return a.path == key; });
    if (it == table.assets.end()) return std::nullopt;
    if (it->offset + it->compressed_size > table.blob.size()) return std::nullopt;

    ServedAsset out;
    out.mime_type = std::string(mime_type_for(it->path));
    // One spare byte so an empty file still has a buffer, and so that data
    // longer than recorded shows up as a size mismatch.
    out.bytes.resize(it->size + 1);
    // Goes in as the buffer's capacity and comes back as the bytes written. With a recorded size
    // of 10, an 11-byte result decodes but fails the size check, and a longer one fails in the
    // decoder.
    std::size_t decoded = out.bytes.size();
    auto rc = BrotliDecoderDecompress(it->compressed_size, table.blob.data() + it->offset, &decoded,
                                      out.bytes.data());
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) return std::nullopt;
    out.bytes.resize(decoded);
    return out;
}

}  // namespace quorl::shell
