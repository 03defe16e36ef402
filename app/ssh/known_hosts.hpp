// Host-key trust against an OpenSSH known_hosts file: our own lookup and
// append (plain and |1| hashed host patterns), trust on first use, refusal
// of a changed key. The pure functions take the file's text; the I/O around
// them is check_server_key alone.
#pragma once

#include <quorl/base/error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::app {

// A public key as the server presents it: its wire encoding (RFC 4253
// "ssh-ed25519 ..." blob) and the algorithm name inside it.
struct HostKey {
    std::string type;  // e.g. "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
    std::string blob;  // raw bytes
};

// The text a host is recorded under: "host" on port 22, "[host]:port" otherwise.
std::string known_hosts_host_text(std::string_view host, std::uint16_t port);

enum class KnownHostsVerdict {
    Match,       // a line records the presented key
    Changed,     // a line records another key of the same type (wins over Match)
    OtherTypes,  // the host is recorded only with keys of other types
    Unknown,     // no line names the host
};

struct KnownHostsLookup {
    KnownHostsVerdict verdict = KnownHostsVerdict::Unknown;
    std::size_t changed_line = 0;            // 1-based, counting every line
    std::vector<std::size_t> skipped_lines;  // unparseable or undecodable, ignored
};

KnownHostsLookup lookup_known_hosts(std::string_view file_text, std::string_view host_text,
                                    const HostKey& presented);

// What learning appends to a file whose current text is `file_text`: a line
// feed first when the text is empty or lacks its final one, then the plain entry.
std::string known_hosts_append_text(std::string_view file_text, std::string_view host_text,
                                    const HostKey& key);

// The key's fingerprint as OpenSSH shows it: "SHA256:" and the unpadded
// base64 of the SHA-256 of its blob.
std::string host_key_fingerprint(const HostKey& key);

// The refusal of a changed host key: the warning, the offered key's
// fingerprint and the known_hosts line to remove, in blocks of one line.
std::string changed_host_key_message(std::string_view host, std::uint16_t port, std::size_t line,
                                     std::string_view fingerprint);

// True when the |1|salt|hash pattern is the HMAC-SHA1 of host_text.
bool hashed_pattern_matches(std::string_view pattern, std::string_view host_text);


// The algorithm name at the head of a key blob; none when the blob is malformed.
std::optional<std::string> host_key_type(std::string_view blob);

// <home>/.ssh/known_hosts with HOME (when set and not empty), else the
// passwd entry's home; none when neither exists.
std::optional<std::filesystem::path> default_known_hosts_path();

// The check run once per connection after the key exchange: accept (learning
// a new key), or refuse with the changed-key message, or with "Cannot verify
// host key: {path}: {error}" when an existing file cannot be read or there is
// no home directory.
quorl::Result<void> check_server_key(const std::optional<std::filesystem::path>& known_hosts,
                                     std::string_view host, std::uint16_t port, const HostKey& presented);

}  // namespace quorl::app
