/*
 * Works out the daemon's data directory, socket and token path from a home directory, using /tmp
 * when that is missing or not UTF-8; the overloads without an argument read HOME on each call.
 */
#include "quorl/protocol/paths.hpp"

#include <cstdlib>
#include <string_view>

#include "quorl/protocol/msgpack.hpp"

namespace quorl::protocol {

std::filesystem::path home_or_tmp(const char* home) {
    if (home == nullptr || !is_utf8(home)) return "/tmp";
    return home;
}

std::filesystem::path default_data_dir(const char* home) { return home_or_tmp(home) / ".quorl"; }

std::filesystem::path default_socket_path(const char* home) { return default_data_dir(home) / "daemon.sock"; }

std::filesystem::path default_data_dir() { return default_data_dir(std::getenv("HOME")); }

std::filesystem::path default_socket_path() { return default_socket_path(std::getenv("HOME")); }

// Only the last extension is swapped, so .quorl/daemon.sock gives .quorl/daemon.token in the same
// directory.
std::filesystem::path token_path_for(const std::filesystem::path& socket_path) {
    std::filesystem::path p = socket_path;
    return p.replace_extension("token");
}

}  // namespace quorl::protocol
