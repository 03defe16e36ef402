#include "update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return out;
}

std::string join_path(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// The tree a package makes, built from its headers before anything is
// written: every path with what it is, so a link can be followed through the
// links beside it (a link may be harmless alone and leave the tree through
// another one, or through one that comes later in the package).
class PackageTree {
public:
    enum class Kind { Dir, File, Link };

    // Adds an entry at `path` (inside the folder, not ""); the refusal text
    // when it cannot be made as it says. A hard link names its target.
    std::optional<std::string> add(const std::string& path, Kind kind, std::string link_target = {}) {
        auto parts = split_path(path);
        // The folders above are made as needed, and never through a link.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string above = join_path({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i)});
            auto it = nodes_.find(above);
            if (it == nodes_.end()) nodes_.emplace(above, Node{Kind::Dir, {}});
            else if (it->second.kind != Kind::Dir) return "the package holds a path through a link or file";
        }
        if (auto it = nodes_.find(path); it != nodes_.end()) {
            // The same folder twice, or a file written again, is what tar
            // does; anything else would replace what was checked.
            const bool same = it->second.kind == kind && kind != Kind::Link;
            if (!same) return "the package holds two different entries at one path";
        }
        nodes_[path] = Node{kind, std::move(link_target)};
        if (kind == Kind::Link && !resolves_inside(path)) return "the package holds a link outside its folder";
        return std::nullopt;
    }

    // What a hard link to `target` makes: a copy of that entry (a symbolic
    // link stays one, its text now read from the new place).
    std::optional<std::pair<Kind, std::string>> hard_link_source(const std::string& target) const {
        auto it = nodes_.find(target);
        if (it == nodes_.end() || it->second.kind == Kind::Dir) return std::nullopt;
        return std::make_pair(it->second.kind, it->second.target);
    }

    // Every link of the whole tree, followed through all the others.
    bool all_links_inside() const {
        for (const auto& [path, node] : nodes_)
            if (node.kind == Kind::Link && !resolves_inside(path)) return false;
        return true;
    }

private:
    struct Node {
        Kind kind;
        std::string target;  // of a link
    };

    // Follows the link at `path` through the links of the tree as it is;
    // false when a step leaves the root, a target is absolute, or the chain
    // loops. A part not in the tree is taken as written: nothing lies below it.
    bool resolves_inside(const std::string& path) const {
        auto dir = split_path(path);
        const std::string& first = nodes_.at(path).target;
        dir.pop_back();
        if (first.empty() || first.front() == '/') return false;
        std::deque<std::string> rest;
        for (auto& p : split_path(first)) rest.push_back(std::move(p));
        int hops = 0;
        while (!rest.empty()) {
            std::string part = std::move(rest.front());
            rest.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (dir.empty()) return false;
                dir.pop_back();
                continue;
            }
            dir.push_back(std::move(part));
            auto it = nodes_.find(join_path(dir));
            if (it == nodes_.end() || it->second.kind != Kind::Link) continue;
            if (++hops > 40) return false;
            dir.pop_back();
            const std::string& next = it->second.target;
            if (next.empty() || next.front() == '/') return false;
            auto parts = split_path(next);
            rest.insert(rest.begin(), parts.begin(), parts.end());
        }
        return true;
    }

    std::map<std::string, Node> nodes_;
};

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string errno_text(int err) { return std::strerror(err); }

Error archive_error(archive* a, const char* what) {
    const char* text = archive_error_string(a);
    return Error(std::string("the package is damaged (") + what + (text ? std::string(": ") + text : "") + ")");
}

Result<ReadArchive> open_package(const fs::path& path) {
    ReadArchive in(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return archive_error(in.get(), "cannot open");
    return in;
}

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// A failed write is the disk's fault, not the package's.
Error write_error(archive* a) {
    const int err = archive_errno(a);
    if (err == ENOSPC || err == EDQUOT) return Error("the disk is full (" + errno_text(err) + ")");
    const char* text = archive_error_string(a);
    return Error(std::string("cannot unpack the update: ") + (text ? text : errno_text(err)));
}

// Reads the package's entries in order, each with its path inside the
// package folder (a path that leaves it is refused). `visit(in, entry, rel)`
// reads or skips the entry's data and returns an error to stop the walk.
template <class Visit>
Result<void> walk_package(const fs::path& archive_path, Visit&& visit) {
    auto opened = open_package(archive_path);
    if (!opened) return std::move(opened).error();
    ReadArchive in = std::move(opened).value();
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (rc != ARCHIVE_OK) return archive_error(in.get(), "bad entry");
        const char* raw = archive_entry_pathname(entry);
        auto rel = inside_path(raw ? raw : "");
        if (!rel) return Error("the package holds a path outside its folder");
        if (auto visited = visit(in.get(), entry, *rel); !visited) return visited;
    }
}

// The first pass: every header checked against the tree it makes, and the
// size it unpacks to, before a byte is written.
Result<std::uint64_t> check_package(const fs::path& archive_path, std::uint64_t max_unpacked) {
    PackageTree tree;
    std::uint64_t total = 0;
    auto walked = walk_package(archive_path, [&](archive* in, archive_entry* entry,
                                                 const std::string& rel) -> Result<void> {
        const auto type = archive_entry_filetype(entry);
        std::optional<std::string> refused;
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = inside_path(hard);
            auto source = target && !target->empty() ? tree.hard_link_source(*target) : std::nullopt;
            if (!source) return Error("the package holds a link outside its folder");
            if (rel.empty()) return Error("the package holds two different entries at one path");
            refused = tree.add(rel, source->first, source->second);
        } else if (rel.empty()) {
            if (type != AE_IFDIR) return Error("the package holds two different entries at one path");
            return {};  // the root "./"
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target) return Error("the package holds a link outside its folder");
            refused = tree.add(rel, PackageTree::Kind::Link, target);
        } else if (type == AE_IFDIR) {
            refused = tree.add(rel, PackageTree::Kind::Dir);
        } else if (type == AE_IFREG) {
            refused = tree.add(rel, PackageTree::Kind::File);
            const auto size = archive_entry_size(entry);
            if (size > 0) total += static_cast<std::uint64_t>(size);
            if (total > max_unpacked) return Error("the package unpacks to more than " + mib(max_unpacked));
        } else {
            return Error("the package holds a device or other special file");
        }
        if (refused) return Error(*refused);
        if (archive_read_data_skip(in) != ARCHIVE_OK) return archive_error(in, "truncated");
        return {};
    });
    if (!walked) return std::move(walked).error();
    // A later link may have turned an earlier one outward.
    if (!tree.all_links_inside()) return Error("the package holds a link outside its folder");
    return total;
}

std::uint64_t free_bytes(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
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

Result<void> extract_package(const fs::path& archive_path, const fs::path& into, const ExtractLimits& limits) {
    auto checked = check_package(archive_path, limits.max_unpacked);
    if (!checked) return std::move(checked).error();
    // Files take whole blocks: a little more than their bytes.
    const std::uint64_t available = limits.free_bytes ? *limits.free_bytes : free_bytes(into);
    if (*checked > available) {
        return Error("the disk is full (the update needs " + mib(*checked) + ", " + mib(available) + " are free)");
    }

    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    // Belt and braces: the checks above come first. Paths are made absolute
    // (inside `into`) here, so libarchive's absolute-path refusal cannot be used.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    auto walked = walk_package(archive_path, [&](archive* in, archive_entry* entry,
                                                 const std::string& rel) -> Result<void> {
        if (rel.empty()) return {};  // the root "./"
        const auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = inside_path(hard);
            if (!target || target->empty()) return Error("the package holds a link outside its folder");
            archive_entry_set_hardlink(entry, (into / *target).c_str());
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return Error("the package holds a device or other special file");
        }
        archive_entry_set_pathname(entry, (into / rel).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id bits
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return write_error(out.get());
        if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
            const void* block;
            size_t size;
            la_int64_t offset;
            int rc;
            while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return write_error(out.get());
            if (rc != ARCHIVE_EOF) return archive_error(in, "truncated");
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return write_error(out.get());
        return {};
    });
    if (!walked) return walked;
    if (archive_write_close(out.get()) != ARCHIVE_OK) return write_error(out.get());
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
