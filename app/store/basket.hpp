// The basket: global and per-host text variables in <data dir>/basket.toml.
// Nothing is kept in memory; each change loads, changes and saves the whole
// file under one process-wide lock, so overlapping changes all survive.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorl/base/error.hpp"

namespace quorl::app {

struct Basket {
    std::map<std::string, std::string> vars;
    std::map<std::string, std::map<std::string, std::string>> hosts;

    void set_host_var(const std::string& host_id, const std::string& key, const std::string& value);
    // Drops the host's table once it is empty (also one that was empty before).
    void remove_host_var(const std::string& host_id, const std::string& key);

    bool operator==(const Basket&) const = default;
};

// TOML text to a basket: any TOML form, only string values; unknown root keys
// are ignored.
Result<Basket> parse_basket_toml(std::string_view text);
// The file form: [vars], then one [hosts.<id>] per host, or a bare [hosts].
std::string basket_toml_text(const Basket& basket);

std::filesystem::path basket_path(const std::filesystem::path& data_dir);
// basket.toml in the data directory that HOME names now.
std::filesystem::path default_basket_path();
// A file that cannot even be stat'ed counts as missing: an empty basket.
Result<Basket> load_basket(const std::filesystem::path& file);
// Creates the directory if needed, then replaces the file in one step.
Result<void> save_basket(const std::filesystem::path& file, const Basket& basket);

// {"vars": {...}, "hosts": {id: {...}}}
nlohmann::ordered_json basket_json(const Basket& basket);

// Load, change, save under the process-wide basket lock. A failed load
// writes nothing. Blocking: run it on a pool for blocking work.
template <class F>
Result<void> change_basket(const std::filesystem::path& file, F&& change);
Result<Basket> read_basket(const std::filesystem::path& file);

namespace detail {
std::mutex& basket_mutex();
}

template <class F>
Result<void> change_basket(const std::filesystem::path& file, F&& change) {
    std::lock_guard lock(detail::basket_mutex());
    auto basket = load_basket(file);
    if (!basket) return std::move(basket).error();
    change(*basket);
    return save_basket(file, *basket);
}

}  // namespace quorl::app
