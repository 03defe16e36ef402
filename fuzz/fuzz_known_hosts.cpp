// The known_hosts lookup over a file's text. The first line of the input
// picks the host text (cut to what a host name may hold), the rest is the
// file. Line numbers it reports lie in the file, and the entry learning
// appends is found by the next lookup, plain and hashed.
#include "known_hosts.hpp"

#include <quorl/base/text.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorl::app;

namespace {

std::string wire_key(std::string_view type, std::string_view body) {
    std::string blob;
    for (int s = 24; s >= 0; s -= 8) blob.push_back(static_cast<char>((type.size() >> s) & 0xff));
    blob.append(type);
    blob.append(body);
    return blob;
}

void check_lookup(const KnownHostsLookup& r, std::size_t lines) {
    if ((r.verdict == KnownHostsVerdict::Changed) != (r.changed_line != 0)) __builtin_trap();
    if (r.changed_line > lines) __builtin_trap();
    for (std::size_t i = 0; i < r.skipped_lines.size(); ++i) {
        if (r.skipped_lines[i] == 0 || r.skipped_lines[i] > lines) __builtin_trap();
        if (i > 0 && r.skipped_lines[i] <= r.skipped_lines[i - 1]) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    std::string host;
    for (char c : in.substr(0, std::min<std::size_t>(nl, 64)))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') host.push_back(c);
    if (host.empty()) host = "example.org";
    const std::string_view file = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const std::uint16_t port = size % 2 ? 22 : 2222;
    const std::string host_text = known_hosts_host_text(host, port);
    const std::size_t lines = static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) + 1;

    const HostKey key{"ssh-ed25519", wire_key("ssh-ed25519", file.substr(0, 32))};
    if (host_key_type(key.blob) != key.type) __builtin_trap();
    auto before = lookup_known_hosts(file, host_text, key);
    check_lookup(before, lines);

    // A learned entry is found next time: equal, or behind an earlier changed key.
    std::string learned = std::string(file) + known_hosts_append_text(file, host_text, key);
    auto after = lookup_known_hosts(learned, host_text, key);
    check_lookup(after, lines + 2);
    if (after.verdict != KnownHostsVerdict::Match && after.verdict != KnownHostsVerdict::Changed) __builtin_trap();
    if (before.verdict == KnownHostsVerdict::Changed && after.changed_line != before.changed_line) __builtin_trap();
    if (before.verdict == KnownHostsVerdict::Match && after.verdict != KnownHostsVerdict::Match) __builtin_trap();

    // The same host under a hashed pattern, salted with bytes of the input.
    std::string salt(file.substr(0, 20));
    salt.resize(20, 's');
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(host_text.data()),
         host_text.size(), mac, &mac_len);
    const std::string pattern = "|1|" + quorl::base64_encode(salt) + "|" +
                                quorl::base64_encode(std::string(reinterpret_cast<char*>(mac), mac_len));
    if (!hashed_pattern_matches(pattern, host_text)) __builtin_trap();
    if (hashed_pattern_matches(pattern, host_text + "x")) __builtin_trap();
    return 0;
}
