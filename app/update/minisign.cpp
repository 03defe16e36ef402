/*
 * Reads minisign public keys and signatures, and checks a message against them with libsodium.
 * Both kinds of text pass through file_text, which undoes an outer Base64 layer, and are then
 * split into lines whose binary parts base64 decodes. verify_signature accepts only when the
 * message signature and then the global signature both match.
 */
#include "update/minisign.hpp"

#include <quorl/base/text.hpp>

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace quorl::update {
namespace {

using quorl::split_lines;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    return s;
}

// Decodes padded, standard-alphabet Base64. Space around the text is dropped, but any other
// foreign character makes it fail.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    text = trim(text);
    // Three bytes for every four characters, plus three to cover the rounding: 56 characters get
    // 45 bytes of room, then resize cuts to the real length.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop early and still report success, so the end reached
    // must also be the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}


constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file text, whether given as Base64 of the file or as the file itself.
std::string file_text(std::string_view given) {
    given = trim(given);
    if (given.starts_with(kUntrusted)) return std::string(given);
    // Decoded text is kept only if it opens with the comment line. A key line alone also decodes,
    // but to raw bytes, so it is returned as given.
    if (auto decoded = base64(given)) {
        std::string text(decoded->begin(), decoded->end());
        if (trim(text).starts_with(kUntrusted)) return text;
    }
    return std::string(given);
}

// sodium_init returns 1 when the library is already running, hence >= 0. The static makes the call
// happen once.
bool ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    if (!ready()) return Error("libsodium could not start");
    const std::string file = file_text(text);
    auto ls = split_lines(file);
    std::string_view key_line = trim(file);
    // With a comment line the key is on the second line. If there is none, the empty view fails
    // the size check below.
    if (!ls.empty() && ls[0].starts_with(kUntrusted)) key_line = ls.size() > 1 ? trim(ls[1]) : std::string_view{};
    auto raw = base64(key_line);
    // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return Error("the update key is not a minisign Ed25519 public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<void> verify_signature(const PublicKey& key, std::string_view signature_text,
                              std::span<const std::uint8_t> message) {
    if (!ready()) return Error("libsodium could not start");
    const std::string file = file_text(signature_text);
    auto ls = split_lines(file);
    if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
        return Error("the signature is not a minisign signature");
    auto sig = base64(ls[1]);
    auto global = base64(ls[3]);
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature itself.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return Error("the signature is not a minisign signature");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !plain) return Error("the signature uses an unknown algorithm");
    // Compared ahead of the signature so that a wrong key gets its own error text.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return Error("the package is signed with a different key");
    const std::uint8_t* signature = sig->data() + 10;

    int verified;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data());
    }
    if (verified != 0) return Error("the package signature does not match");

    // The trusted comment is bound to the signature by the global signature.
    const std::string_view comment = ls[2].substr(kTrusted.size());
    // The global signature covers the 64 signature bytes, without algorithm and key id, followed
    // by the comment without its prefix.
    std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
        return Error("the signature's trusted comment does not match");
    return {};
}

}  // namespace quorl::update
