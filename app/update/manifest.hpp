// The update manifest (`latest.json`): version, notes, date, and per target
// the package URL and its minisign signature.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/base/error.hpp"

namespace quorl::update {

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::size_t kMaxPackageBytes = std::size_t{512} * 1024 * 1024;
constexpr std::string_view kTarget = "linux-x86_64";

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

// Parses the manifest for `target`; refuses a package URL that is not HTTPS.
Result<Release> parse_manifest(std::string_view json_text, std::string_view target = kTarget);

// Whether `url` is an https:// URL (the scheme compared without case).
bool is_https_url(std::string_view url);

// The release when it is newer than `current`, none when it is not; an error
// when either version is malformed.
Result<std::optional<Release>> newer_release(Release release, std::string_view current);

}  // namespace quorl::update
