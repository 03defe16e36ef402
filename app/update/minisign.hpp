// Minisign signatures checked with libsodium: Ed25519 over the bytes ("Ed")
// or over their BLAKE2b-512 hash ("ED"), the key id matched, and the global
// signature over the trusted comment checked too.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorl/base/error.hpp"

namespace quorl::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The build setting: the Base64 text of a whole public-key file (comment line
// and key line), or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// Checks `message` against a signature given as the Base64 text of a whole
// .minisig file (as update manifests carry it) or as the file's text itself.
Result<void> verify_signature(const PublicKey& key, std::string_view signature_text,
                              std::span<const std::uint8_t> message);

}  // namespace quorl::update
