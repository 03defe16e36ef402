#include "install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace quorl::update {
namespace fs = std::filesystem;
namespace {

// The entry's path inside the package, "./" dropped; none when it could leave
// the folder (absolute, or with a ".." part). "" is the package root itself.
std::optional<std::string> inside_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::string out;
    while (!name.empty()) {
        auto slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Whether a symbolic link at `entry` pointing to `target` stays inside the folder.
bool link_stays_inside(const std::string& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    int depth = static_cast<int>(std::count(entry.begin(), entry.end(), '/'));  // folders above the link
    while (!target.empty()) {
        auto slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

std::string errno_text(int err) { return std::strerror(err); }

Error archive_error(archive* a, const char* what) {
    const char* text = archive_error_string(a);
    return Error(std::string("the package is damaged (") + what + (text ? std::string(": ") + text : "") + ")");
}

}  // namespace

Result<void> check_install_prefix(const fs::path& prefix) {
    std::error_code ec;
    if (!fs::is_directory(prefix, ec)) return Error("the install folder " + prefix.string() + " does not exist");
    const std::string refusal = "the install folder " + prefix.string() +
                                " holds more than Quorl; update it the way it was installed";
    for (const auto& top : fs::directory_iterator(prefix, ec)) {
        const auto name = top.path().filename().string();
        if (name == "bin") {
            for (const auto& f : fs::directory_iterator(top.path(), ec))
                if (!f.path().filename().string().starts_with("quorl")) return Error(refusal);
        } else if (name == "share") {
            for (const auto& f : fs::directory_iterator(top.path(), ec)) {
                const auto n = f.path().filename().string();
                if (n != "quorl" && n != "icons" && n != "applications") return Error(refusal);
            }
        } else {
            return Error(refusal);
        }
    }
    if (ec) return Error("cannot read the install folder " + prefix.string() + ": " + ec.message());
    return {};
}

Result<void> extract_package(const fs::path& archive_path, const fs::path& into) {
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Belt and braces: our own checks below come first. Paths are made
    // absolute (inside `into`) here, so libarchive's absolute-path refusal
    // cannot be used.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return archive_error(in.get(), "cannot open");
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return archive_error(in.get(), "bad entry");
        const char* raw = archive_entry_pathname(entry);
        auto rel = inside_path(raw ? raw : "");
        if (!rel) return Error("the package holds a path outside its folder");
        if (rel->empty()) continue;  // the root "./"
        const auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = inside_path(hard);
            if (!target || target->empty()) return Error("the package holds a link outside its folder");
            archive_entry_set_hardlink(entry, (into / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*rel, target))
                return Error("the package holds a link outside its folder");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Error("the package holds a device or other special file");
        }
        archive_entry_set_pathname(entry, (into / *rel).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id bits
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return archive_error(out.get(), "cannot write");
        if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
            const void* block;
            size_t size;
            la_int64_t offset;
            while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return archive_error(out.get(), "cannot write");
            if (rc != ARCHIVE_EOF) return archive_error(in.get(), "truncated");
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return archive_error(out.get(), "cannot write");
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error(out.get(), "cannot write");
    return {};
}

Result<void> install_package(const fs::path& archive_path, const fs::path& given_prefix) {
    std::error_code ec;
    const fs::path prefix = fs::weakly_canonical(given_prefix, ec);
    if (ec || prefix.filename().empty()) return Error("the install folder " + given_prefix.string() + " is not usable");
    if (auto ok = check_install_prefix(prefix); !ok) return ok;

    // Beside the prefix, so the swap is a rename within one file system.
    const fs::path staging = prefix.parent_path() / ("." + prefix.filename().string() + ".update");
    fs::remove_all(staging, ec);  // what an interrupted install left
    if (::mkdir(staging.c_str(), 0755) != 0)
        return Error("cannot write beside " + prefix.string() + ": " + errno_text(errno));
    auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    if (auto extracted = extract_package(archive_path, staging); !extracted) {
        discard();
        return extracted;
    }
    if (!fs::is_regular_file(staging / "bin" / "quorl-app", ec)) {
        discard();
        return Error("the package holds no bin/quorl-app");
    }
    // The new tree keeps the old one's permissions.
    struct stat old_st {};
    if (::stat(prefix.c_str(), &old_st) != 0 || ::chmod(staging.c_str(), old_st.st_mode & 07777) != 0) {
        discard();
        return Error("cannot write beside " + prefix.string() + ": " + errno_text(errno));
    }
    // One atomic exchange: at every moment either tree is complete at `prefix`.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        if (err != EINVAL && err != ENOSYS) {
            discard();
            return Error("cannot replace " + prefix.string() + ": " + errno_text(err));
        }
        // A file system without exchange: two renames, undone when the second fails.
        const fs::path old = prefix.parent_path() / ("." + prefix.filename().string() + ".old");
        fs::remove_all(old, ec);
        if (::rename(prefix.c_str(), old.c_str()) != 0) {
            const int e = errno;
            discard();
            return Error("cannot replace " + prefix.string() + ": " + errno_text(e));
        }
        if (::rename(staging.c_str(), prefix.c_str()) != 0) {
            const int e = errno;
            ::rename(old.c_str(), prefix.c_str());
            discard();
            return Error("cannot replace " + prefix.string() + ": " + errno_text(e));
        }
        fs::remove_all(old, ec);
        return {};
    }
    discard();  // now the old tree
    return {};
}

}  // namespace quorl::update
