// Secrets (passwords, tokens, keys) live in a type that formats as nothing,
// so a log line can never carry one by accident.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorl {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    Secret(const Secret&) = default;
    Secret(Secret&&) noexcept = default;
    Secret& operator=(const Secret&) = default;
    Secret& operator=(Secret&&) noexcept = default;
    ~Secret() { wipe(); }

    const std::string& reveal() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }
    bool operator==(const Secret& other) const = default;

    friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "[secret]"; }

private:
    void wipe() noexcept {
        volatile char* p = value_.data();
        for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
    }
    std::string value_;
};

}  // namespace quorl

template <>
struct fmt::formatter<quorl::Secret> : fmt::formatter<std::string_view> {
    auto format(const quorl::Secret&, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("[secret]", ctx);
    }
};
