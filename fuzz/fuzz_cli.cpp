// The command line: any argument list parses to a command or to text and an
// exit status, never a crash. Arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"quorl"};
    std::string cur;
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(std::move(cur));
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const auto outcome = quorl::cli::parse_cli(static_cast<int>(argv.size()), argv.data());
    if (outcome.cli && outcome.exit_code != 0) __builtin_trap();
    return 0;
}
