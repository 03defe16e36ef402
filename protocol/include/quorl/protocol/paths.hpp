// Default locations: the data directory <home>/.quorl and the socket
// <home>/.quorl/daemon.sock. HOME unset or not UTF-8 stands as "/tmp"; an
// empty HOME gives relative paths.
#pragma once

#include <filesystem>

namespace quorl::protocol {

// Read HOME from the environment.
std::filesystem::path default_data_dir();
std::filesystem::path default_socket_path();

// Pure forms: home is HOME's value, or null when unset.
std::filesystem::path default_data_dir(const char* home);
std::filesystem::path default_socket_path(const char* home);

// The daemon's auth token beside its socket: the extension replaced by
// "token" (daemon.sock -> daemon.token; no extension: ".token" appended).
std::filesystem::path token_path_for(const std::filesystem::path& socket_path);

// The home directory these use: home if set and UTF-8, else "/tmp".
std::filesystem::path home_or_tmp(const char* home);

}  // namespace quorl::protocol
