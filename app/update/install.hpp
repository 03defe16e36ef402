// Installing a verified package: extraction into a staging folder beside the
// install prefix, then one exchange of the two folders, so that an
// interrupted install leaves the old tree working.
#pragma once

#include <filesystem>

#include "quorl/base/error.hpp"

namespace quorl::update {

// Refuses a prefix that holds more than a Quorl install tree (bin/quorl*,
// share/quorl, share/icons, share/applications), such as /usr/local: swapping
// it whole would take other programs with it.
Result<void> check_install_prefix(const std::filesystem::path& prefix);

// Extracts `archive` (.tar.gz) into the empty folder `into`: no entry may leave
// it, links must stay inside it, and only files, folders and links are made.
Result<void> extract_package(const std::filesystem::path& archive, const std::filesystem::path& into);

// Extracts `archive` beside `prefix` and swaps it in for the old tree.
Result<void> install_package(const std::filesystem::path& archive, const std::filesystem::path& prefix);

}  // namespace quorl::update
