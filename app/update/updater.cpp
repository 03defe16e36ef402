/*
 * Takes an update from manifest to installed tree in three calls that share no global state. The
 * check fetches and parses the manifest and yields a release only if it is newer than the running
 * version. The download takes that release, stores its archive in a fresh temporary folder and
 * hands back a package object only after the signature verifies. That object owns the folder, so
 * the caller must keep it alive until the install call returns.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "update/fetch.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace quorl::update {
namespace fs = std::filesystem;
namespace {

// The downloaded bytes, mapped read-only for the signature check.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file counts as read, with data_ left null and
        // an empty span.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<const std::uint8_t*>(p);
            ok_ = true;
        }
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

VerifiedPackage::~VerifiedPackage() {
    // The error_code overload reports a failed removal in ec, which is dropped, instead of
    // throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool channel_configured(const UpdaterConfig& config) { return !config.endpoint.empty() && !config.pubkey.empty(); }

Result<std::optional<Release>> check_for_update(const UpdaterConfig& config) {
    // A missing channel is a normal "nothing newer" here, whereas download_release treats it as an
    // error.
    if (!channel_configured(config)) return std::optional<Release>{};
    if (!is_https_url(config.endpoint)) return Error("the update server is not an HTTPS URL");
    auto text = fetch_text(config.endpoint, {kMaxManifestBytes, config.ca_file});
    // The size case is recognised by how the error text begins, so rewording that message in the
    // fetch code would let the generic one through.
    if (!text) {
        // The manifest's own limit, in the manifest's words.
        if (text.error().message().starts_with("the download is larger"))
            return Error("the update manifest is larger than 1 MiB");
        return std::move(text).error();
    }
    auto release = parse_manifest(*text, config.target);
    if (!release) return std::move(release).error();
    return newer_release(std::move(release).value(), config.current_version);
}

Result<std::shared_ptr<VerifiedPackage>> download_release(const UpdaterConfig& config, const Release& release) {
    if (!channel_configured(config)) return Error("no update channel is configured");
    // Parsed before any network traffic, so a malformed key fails without a download.
    auto key = parse_public_key(config.pubkey);
    if (!key) return std::move(key).error();
    auto newer = newer_release(release, config.current_version);
    if (!newer) return std::move(newer).error();
    if (!*newer) return Error("version " + release.version + " is not newer than " + config.current_version);
    if (!is_https_url(release.url)) return Error("the update package is not offered over HTTPS");

    // mkdtemp overwrites the six X characters in place, hence a writable string rather than a
    // path.
    std::string tmpl = (fs::temp_directory_path() / "quorl-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Error("cannot make a folder for the download");
    // From here the package owns the folder, and each early return below deletes it with whatever
    // was downloaded.
    auto package = std::make_shared<VerifiedPackage>(tmpl);
    package->version = release.version;

    // The "x" makes fopen fail if the file already exists.
    std::FILE* out = std::fopen(package->archive().c_str(), "wbx");
    if (!out) return Error("cannot store the download");
    auto got = fetch_to_file(release.url, {kMaxPackageBytes, config.ca_file}, out);
    // Closing flushes stdio's buffer; mapping the file earlier could miss its last bytes.
    std::fclose(out);
    if (!got) return std::move(got).error();

    MappedFile bytes(package->archive());
    if (!bytes.ok()) return Error("cannot read the download");
    if (auto verified = verify_signature(*key, release.signature, bytes.bytes()); !verified)
        return std::move(verified).error();
    return package;
}

// Expects a package from download_release, where the signature check takes place.
Result<void> install_release(const UpdaterConfig& config, const VerifiedPackage& package) {
    return install_package(package.archive(), config.prefix);
}

}  // namespace quorl::update
