/*
 * Stores, looks up and clears host passwords as Secret Service items, found by the pair of service
 * and account. The public methods hold one mutex for their whole length, and write and remove
 * share a helper that clears without locking. Errors and values from the C library are released by
 * hand.
 */
#include "store/keychain.hpp"

#include <libsecret/secret.h>

namespace quorl::app {
namespace {

const SecretSchema* schema() {
    // Static, because callers get a pointer to it; the null name ends the attribute list.
    static const SecretSchema s = {
        QUORL_KEYCHAIN_SCHEMA,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string take_message(GError* error) {
    // The error may be null, since write also comes here when the store call returns false without
    // one. A given error is freed, so it must not be used afterwards.
    std::string msg = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return msg;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

std::optional<Secret> SecretServiceKeychain::read(std::string_view account) {
    std::lock_guard lock(mutex_);
    // A string_view need not end in a zero byte, which the C call relies on.
    const std::string acc(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            service_.c_str(), "account", acc.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::optional<Secret> out;
    if (bytes && g_utf8_validate(bytes, static_cast<gssize>(len), nullptr)) {
        // The bytes belong to value, so they are copied before the unref below.
        out.emplace(std::string(bytes, len));
    }
    secret_value_unref(value);
    return out;
}

namespace {
// The caller must hold mutex_, which is not recursive: locking it again here would hang. A failed
// clear is dropped without a trace.
void clear_password(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) g_error_free(error);
}
}  // namespace

Result<void> SecretServiceKeychain::write(std::string_view account, const Secret& password) {
    std::lock_guard lock(mutex_);
    const std::string acc(account);
    // If the store below then fails, an item cleared here stays gone.
    clear_password(service_, acc);
    GError* error = nullptr;

    const std::string label = "Quorl host password (" + acc + ")";
    SecretValue* value = secret_value_new(password.reveal().data(), static_cast<gssize>(password.reveal().size()),
                                          "text/plain");
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          nullptr, &error, "service", service_.c_str(), "account",
                                                          acc.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok || error) return Error("Keychain set failed: " + take_message(error));
    return {};
}

void SecretServiceKeychain::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    clear_password(service_, std::string(account));
}

}  // namespace quorl::app
