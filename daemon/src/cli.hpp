// The command line of quorl-session-daemon: the parsed form and the parser.
// The parser is pure (it prints nothing) so its cases can be tested by table;
// run_cli() is the thin part that prints, connects and exits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "quorl/base/version.hpp"

namespace quorl::cli {

inline constexpr const char* program_name = "quorl-session-daemon";
inline constexpr std::string_view program_version = quorl::kVersion;

struct Create {
    std::optional<std::string> name;
    std::optional<std::string> shell;
    std::optional<std::filesystem::path> cwd;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool json = false;
};
struct List {
    bool json = false;
};
// Ids stay text here: a malformed id is a run-time error (status 1), not a
// usage error.
struct Attach {
    std::string id;
    std::uint64_t history_bytes = 65536;
};
struct Resize {
    std::string id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct Kill {
    std::string id;
};
struct Rename {
    std::string id;
    std::string name;
};
using SessionAction = std::variant<Create, List, Attach, Resize, Kill, Rename>;

struct DaemonCommand {
    bool foreground = true;  // parsed for compatibility; the daemon never forks
};
struct SessionCommand {
    SessionAction action;
};
using Commands = std::variant<DaemonCommand, SessionCommand>;

struct Cli {
    std::optional<std::filesystem::path> socket;
    std::optional<std::filesystem::path> data_dir;
    Commands command;
};

// What parsing produced: either a command line to run, or text to print and
// the status to exit with (help, version, usage errors).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_code = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

ParseOutcome parse_cli(int argc, const char* const* argv);

// Runs the daemon branch: socket path and data directory in, exit status out.
using DaemonRunner = std::function<int(const std::filesystem::path& socket_path,
                                       const std::filesystem::path& data_dir)>;

// The whole program behind main(): parse, then run the daemon or one session
// action. Returns the exit status (attach may end the process itself).
int run_cli(int argc, const char* const* argv, const DaemonRunner& run_daemon);

}  // namespace quorl::cli
