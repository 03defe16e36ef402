// The update channel: check the manifest, download the package, verify its
// signature, install it. Every call blocks on the network or the disk; callers
// run it on a thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "update/manifest.hpp"
#include "quorl/base/error.hpp"

namespace quorl::update {

struct UpdaterConfig {
    std::string endpoint;         // the manifest's HTTPS URL; empty: no update channel
    std::string pubkey;           // Base64 minisign public key; empty: no update channel
    std::string ca_file;          // an extra trusted CA (QUORL_UPDATE_CA_FILE)
    std::string current_version;  // the running version
    std::filesystem::path prefix; // the install tree to replace (bin/, share/quorl/)
    std::string target = std::string(kTarget);
};

// Whether both the endpoint and the key are set; without them nothing is requested.
bool channel_configured(const UpdaterConfig& config);

// The newer release the manifest offers, or none (also when no channel is configured).
Result<std::optional<Release>> check_for_update(const UpdaterConfig& config);

// A downloaded package whose signature verified; its folder goes with it.
class VerifiedPackage {
public:
    explicit VerifiedPackage(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~VerifiedPackage();
    VerifiedPackage(const VerifiedPackage&) = delete;
    VerifiedPackage& operator=(const VerifiedPackage&) = delete;
    std::filesystem::path archive() const { return dir_ / "package.tar.gz"; }
    std::string version;

private:
    std::filesystem::path dir_;
};

// Downloads the release's package and checks its signature against the key.
Result<std::shared_ptr<VerifiedPackage>> download_release(const UpdaterConfig& config, const Release& release);

// Installs a verified package over config.prefix.
Result<void> install_release(const UpdaterConfig& config, const VerifiedPackage& package);

}  // namespace quorl::update
