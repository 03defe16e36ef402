/*
 * Decides whether a server's host key may be used by comparing it with the text of a known_hosts
 * file, and records keys for hosts that have no key of that type there. check_server_key drives
 * the rest: it reads the file, builds the text the host is filed under, has lookup_known_hosts
 * reach a verdict, then accepts, refuses or appends. The parsing and formatting functions keep no
 * state and work on the text or bytes handed to them. A missing file counts as one without
 * entries, while a file that exists but can't be read stops the check.
 */
#include "ssh/known_hosts.hpp"

#include <quorl/base/system.hpp>
#include <quorl/base/text.hpp>

#include "core/log.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl::app {

namespace {

// An empty base64 field is as malformed here as a broken one.
std::optional<std::string> field_base64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return quorl::base64_decode(text);
}

// Empty pieces are kept, so "a,,b" gives three and an empty string gives one; the result therefore
// has a first element even for empty input. The pieces are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// A line that is not UTF-8 is skipped like any other unreadable line.
bool valid_utf8(std::string_view s) { return quorl::is_utf8(s); }

// The prefix test is also what lets hashed_pattern_matches drop three characters unchecked.
// Without the prefix, the pattern must equal the host text byte for byte.
bool pattern_matches(std::string_view pattern, std::string_view host_text) {
    if (pattern.starts_with("|1|")) return hashed_pattern_matches(pattern, host_text);
    return pattern == host_text;
}

}  // namespace

std::string known_hosts_host_text(std::string_view host, std::uint16_t port) {
    if (port == 22) return std::string(host);
    return fmt::format("[{}]:{}", host, port);
}

std::optional<std::string> host_key_type(std::string_view blob) {
    if (blob.size() < 4) return std::nullopt;
    // The length is big-endian: 00 00 00 0B is 11, the length of "ssh-ed25519". Each byte goes
    // through uint8_t first, because a negative char would spread its sign over the higher bits.
    std::uint32_t n = (std::uint8_t(blob[0]) << 24) | (std::uint8_t(blob[1]) << 16) | (std::uint8_t(blob[2]) << 8) |
                      std::uint8_t(blob[3]);
    // The size is known to be at least 4 here, so the subtraction can't wrap, and a huge n is
    // refused without ever computing 4 + n.
    if (n == 0 || n > blob.size() - 4) return std::nullopt;
    return std::string(blob.substr(4, n));
}

bool hashed_pattern_matches(std::string_view pattern, std::string_view host_text) {
    // |1|<salt>|<hash>
    auto rest = pattern.substr(3);
    // The pattern must already start with "|1|". What follows the next bar is the hash, and the
    // salt before it serves as the HMAC key over the host text.
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = field_base64(rest.substr(0, bar));
    auto hash = field_base64(rest.substr(bar + 1));
    // A SHA-1 digest has 20 bytes. This check is what allows the comparison below to read 20 bytes
    // from the decoded hash.
    if (!salt || !hash || hash->size() != 20) return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(host_text.data()), host_text.size(), mac.data(), &mac_len) ||
        mac_len != 20)
        return false;
    return CRYPTO_memcmp(mac.data(), hash->data(), 20) == 0;
}

KnownHostsLookup lookup_known_hosts(std::string_view file_text, std::string_view host_text,
                                    const HostKey& presented) {
    KnownHostsLookup out;
    bool match = false;
    bool other_types = false;
    auto lines = split(file_text, '\n');
    // The walk goes on after a match, because a later line with another key of the same type must
    // still turn the verdict into Changed.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t number = i + 1;
        std::string_view line = lines[i];
        // Blank lines, comments and lines with fewer than three fields are passed over silently;
        // they don't count as skipped lines.
        if (line.empty() || line.starts_with('#')) continue;
        auto fields = split(line, ' ');
        if (fields.size() < 3) continue;
        if (!valid_utf8(line)) {
            out.skipped_lines.push_back(number);
            continue;
        }
        bool names_host = false;
        for (auto pattern : split(fields[0], ','))
            if (pattern_matches(pattern, host_text)) names_host = true;
        if (!names_host) continue;
        // The key is decoded only once the line is known to name this host, so a broken key
        // recorded for another host isn't reported.
        auto blob = field_base64(fields[2]);
        // The type comes from inside the blob, not from the line's second field, so it is read the
        // same way as the type of the presented key.
        auto type = blob ? host_key_type(*blob) : std::nullopt;
        if (!type) {
            out.skipped_lines.push_back(number);
            continue;
        }
        if (*type != presented.type) {
            other_types = true;
            continue;
        }
        if (*blob == presented.blob) {
            match = true;
        } else if (out.changed_line == 0) {
            out.changed_line = number;
        }
    }
    if (out.changed_line != 0) out.verdict = KnownHostsVerdict::Changed;
    else if (match) out.verdict = KnownHostsVerdict::Match;
    else if (other_types) out.verdict = KnownHostsVerdict::OtherTypes;
    return out;
}

// Of file_text only its last byte and whether it is empty matter, so append_entry passes just that
// one byte instead of the whole file.
std::string known_hosts_append_text(std::string_view file_text, std::string_view host_text, const HostKey& key) {
    std::string out;
    if (file_text.empty() || file_text.back() != '\n') out += '\n';
    out += fmt::format("{} {} {}\n", host_text, key.type, base64_encode(key.blob));
    return out;
}

std::string host_key_fingerprint(const HostKey& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(key.blob.data(), key.blob.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "SHA256:?";
    // The digest has 32 bytes, which makes 44 base64 characters; dropping the one '=' leaves 43.
    std::string b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

std::string changed_host_key_message(std::string_view host, std::uint16_t port, std::size_t line,
                                     std::string_view fingerprint) {
    return fmt::format(
        "SSH HOST KEY VERIFICATION FAILED for {}:{}\n\n"
        "The server's host key has changed since it was last recorded (known_hosts line {}).\n\n"
        "The server now offers the key {}.\n\n"
        "This could indicate a man-in-the-middle attack, or the server was legitimately reinstalled.\n\n"
        "If you trust this change, remove line {} from ~/.ssh/known_hosts and reconnect.",
        host, port, line, fingerprint, line);
}

std::optional<std::filesystem::path> default_known_hosts_path() {
    auto home = quorl::user_home();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / ".ssh" / "known_hosts";
}

namespace {

// Reads the whole file. nullopt text with no error: the file does not exist.
struct FileRead {
    // An existing but empty file gives an empty string here, not nullopt.
    std::optional<std::string> text;
    std::string error;
};

FileRead read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // This also covers a missing parent directory; append_entry creates it later if a key is
        // learned.
        if (errno == ENOENT) return {};
        return {std::nullopt, errno_text(errno)};
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return {std::nullopt, errno_text(err)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {std::move(text), {}};
}

quorl::Result<void> append_entry(const std::filesystem::path& path, const std::string& host_text, const HostKey& key) {
    auto dir = path.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        // Only the last component is ours to create with 0700; parents keep the umask.
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
        // Another process may have created the directory since the test above, so EEXIST is no
        // failure.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return Error(fmt::format("{}: {}", dir.string(), errno_text(errno)));
    }
    // O_APPEND puts every write at the file's current end, even if another process has added
    // lines. Read access is needed for the pread of the last byte, and 0600 applies only when the
    // file is created here.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Error(fmt::format("{}: {}", path.string(), errno_text(errno)));
    // Whether a line feed must come first depends on the last byte as it is now.
    std::string last;
    struct stat st{};
    // If either call fails, last stays empty and the entry starts with a line feed; at worst that
    // adds a blank line, which the lookup passes over.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char c = 0;
        if (::pread(fd, &c, 1, st.st_size - 1) == 1) last.assign(1, c);
    }
    std::string text = known_hosts_append_text(last, host_text, key);
    std::size_t done = 0;
    // A write may take only part of the text, so the loop continues from what is done.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error(fmt::format("{}: {}", path.string(), errno_text(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return Error(fmt::format("{}: {}", path.string(), errno_text(errno)));
    return {};
}

}  // namespace

quorl::Result<void> check_server_key(const std::optional<std::filesystem::path>& known_hosts, std::string_view host,
                                     std::uint16_t port, const HostKey& presented) {
    if (!known_hosts) return Error("Cannot verify host key: ~/.ssh/known_hosts: no home directory");
    auto read = read_file(*known_hosts);
    if (!read.text && !read.error.empty())
        return Error(fmt::format("Cannot verify host key: {}: {}", known_hosts->string(), read.error));

    std::string host_text = known_hosts_host_text(host, port);
    KnownHostsLookup found;
    // Without a file, found keeps its defaults and the verdict is Unknown.
    if (read.text) found = lookup_known_hosts(*read.text, host_text, presented);
    for (auto line : found.skipped_lines)
        log_event(LogLevel::Debug, fmt::format("Skipping unreadable known_hosts line {} of {}", line,
                                               known_hosts->string()));
    // Only Changed refuses. OtherTypes and Unknown leave the switch and reach the append below.
    switch (found.verdict) {
    case KnownHostsVerdict::Match:
        return {};
    case KnownHostsVerdict::Changed:
        return Error(changed_host_key_message(host, port, found.changed_line, host_key_fingerprint(presented)));
    case KnownHostsVerdict::OtherTypes:
        log_event(LogLevel::Warn,
                  fmt::format("Host {}:{} known but no matching key type, learning new key", host, port));
        break;
    case KnownHostsVerdict::Unknown:
        log_event(LogLevel::Info, fmt::format("No known_hosts entry for {}:{}, learning key (TOFU)", host, port));
        break;
    }
    // A key that can't be saved doesn't fail the connection; the next one finds the same entries
    // and tries to learn it again.
    if (auto saved = append_entry(*known_hosts, host_text, presented); !saved)
        log_event(LogLevel::Warn, fmt::format("Failed to save host key: {}", saved.error().message()));
    return {};
}

}  // namespace quorl::app
