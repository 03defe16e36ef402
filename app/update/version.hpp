// Semantic versions as update manifests carry them, compared by precedence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::update {

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata is dropped
};

// "1.2.3", "v1.2.3-rc.1+build"; none when the text is not a semantic version.
std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0 by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

}  // namespace quorl::update
