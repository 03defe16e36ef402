// Host passwords in the platform keychain: on Linux, Secret Service items
// through libsecret (the only file that includes it). Every call blocks on
// D-Bus (and may wait for an unlock prompt), so callers run them on the
// keychain thread with a time limit (keychain_calls.hpp), never on an I/O
// thread, the GTK thread or the pool that writes the state files.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/base/error.hpp"
#include "quorl/base/secret.hpp"

#ifndef QUORL_KEYCHAIN_SERVICE
// Fixed for good: items stored under one service are not found under another.
#define QUORL_KEYCHAIN_SERVICE "dev.quorl"
#endif
#ifndef QUORL_KEYCHAIN_SCHEMA
#define QUORL_KEYCHAIN_SCHEMA "dev.quorl.app"
#endif

namespace quorl::app {

inline constexpr std::string_view keychain_service_name = QUORL_KEYCHAIN_SERVICE;

class Keychain {
public:
    virtual ~Keychain() = default;
    // The password of `account`, or nothing: no item, any failure, or bytes
    // that are not UTF-8. Never logs.
    virtual std::optional<Secret> read(std::string_view account) = 0;
    // Clears any existing item, then stores; fails as "Keychain set failed: {}".
    virtual Result<void> write(std::string_view account, const Secret& password) = 0;
    // Errors are ignored.
    virtual void remove(std::string_view account) = 0;
};

// Secret Service items: schema QUORL_KEYCHAIN_SCHEMA, attributes "service"
// (keychain_service_name) and "account" (the host id). With no Secret
// Service reachable, reads give nothing and writes fail; there is no
// fallback store of any kind.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string service = std::string(keychain_service_name));
    std::optional<Secret> read(std::string_view account) override;
    Result<void> write(std::string_view account, const Secret& password) override;
    void remove(std::string_view account) override;

private:
    std::string service_;
    std::mutex mutex_;  // one libsecret call at a time
};

}  // namespace quorl::app
