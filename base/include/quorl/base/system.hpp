// Small wrappers over POSIX that several programs need, each in one place.
// Blocking calls: never run them on an Asio thread that others wait on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/base/error.hpp"
#include "quorl/base/user.hpp"

namespace quorl {

// The one format for an errno value in a message: strerror's text.
std::string errno_text(int err);
Error errno_error(int err);
// "{text} (os error {n})": the form the app shows for file and stream errors.
std::string os_error_text(int err);

// The user's home: HOME when set and not empty, else the passwd entry.
std::optional<std::string> user_home();

// The shell a new session runs when none is asked for: shell_env (SHELL)
// when UTF-8, else the passwd login shell when UTF-8, else "/bin/sh".
std::string default_shell(const char* shell_env);
std::string default_shell();  // reads SHELL

// A regular file this process may execute.
bool is_executable_file(const std::filesystem::path& p);

// PATH's directories in order; empty entries (the current directory) are
// never searched.
std::vector<std::filesystem::path> path_dirs(std::string_view path_env);

// The first executable `name` in path_env's directories.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env);

// Writes every byte, retrying EINTR and waiting out EAGAIN on a non-blocking
// descriptor. On failure errno holds the cause (EIO when write took nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes);
bool write_all(int fd, std::string_view bytes);

// Reads a whole file, refusing one above max_bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(-1));

// Replaces path with text so a reader sees the old file or the new one,
// never a part: a private temporary beside it (mode 0600), fsync, rename.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Raises the soft limit on open descriptors to the hard one: a server with
// many clients must not run out at a desktop's usual soft limit (1024).
Result<void> raise_descriptor_limit();
// The soft limit on open descriptors now.
std::uint64_t descriptor_limit();

}  // namespace quorl
