// The front end's files, compiled into the executable compressed with Brotli
// and served from memory. The table is generated at build time from dist/.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::shell {

struct EmbeddedAsset {
    std::string_view path;        // URL path, "/index.html"
    std::size_t offset;           // into the compressed blob
    std::size_t compressed_size;
    std::size_t size;             // uncompressed
};

struct AssetTable {
    std::span<const EmbeddedAsset> assets;
    std::span<const unsigned char> blob;
    // "'sha256-<base64>'" of every script, the form a policy's script source takes.
    std::span<const std::string_view> script_digests;
};

struct ServedAsset {
    std::string mime_type;
    std::vector<unsigned char> bytes;
    bool operator==(const ServedAsset&) const = default;
};

// The table generated from the front end's build output.
const AssetTable& embedded_assets();

// MIME type by the path's extension; unknown ones are served as octet stream.
std::string_view mime_type_for(std::string_view path);

// The table key for a request path: "" and "/" mean the page.
std::string asset_key(std::string_view request_path);

// Decompressed bytes of the asset at a request path, or nothing when the path
// is not in the table or its stored bytes do not decompress to the recorded size.
std::optional<ServedAsset> load_asset(const AssetTable& table, std::string_view request_path);

}  // namespace quorl::shell
