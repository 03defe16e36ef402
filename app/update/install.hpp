// Installing a verified package: extraction into a staging folder beside the
// install prefix, then one exchange of the two folders, so that an
// interrupted install leaves the old tree working.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "quorl/base/error.hpp"

namespace quorl::update {

// What a package may unpack to: more is no Quorl release.
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// Refuses a prefix that holds more than a Quorl install tree (bin/quorl*,
// share/quorl, share/icons, share/applications), such as /usr/local: swapping
// it whole would take other programs with it.
Result<void> check_install_prefix(const std::filesystem::path& prefix);

// What an unpacked package may take.
struct ExtractLimits {
    std::uint64_t max_unpacked = kMaxUnpackedBytes;
    // Free space where it is unpacked; none: the file system's own figure.
    std::optional<std::uint64_t> free_bytes;
};

// Extracts `archive` (.tar.gz) into the empty folder `into`: no entry may leave
// it, every link (followed through the others) must stay inside it, and only
// files, folders and links are made. The whole package is checked, its size
// bounded and weighed against the free space before anything is written.
Result<void> extract_package(const std::filesystem::path& archive, const std::filesystem::path& into,
                             const ExtractLimits& limits = {});

// Extracts `archive` beside `prefix` and swaps it in for the old tree.
Result<void> install_package(const std::filesystem::path& archive, const std::filesystem::path& prefix);

}  // namespace quorl::update
