// quorl-session-daemon [--socket PATH] [--data-dir DIR] daemon
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <quorl/protocol/paths.hpp>

#include "daemon.hpp"
#include "logging.hpp"

namespace {

void usage(std::FILE* out) {
    std::fputs(
        "Quorl session daemon - persistent terminal session manager\n\n"
        "Usage: quorl-session-daemon [OPTIONS] <COMMAND>\n\n"
        "Commands:\n"
        "  daemon  Run the daemon (Unix socket server)\n\n"
        "Options:\n"
        "      --socket <SOCKET>      Path to the Unix socket\n"
        "      --data-dir <DATA_DIR>  Path to the data directory\n"
        "  -h, --help                 Print help\n"
        "  -V, --version              Print version\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> socket, data_dir;
    bool daemon = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg == name) {
                if (i + 1 >= argc) return std::nullopt;
                return std::string_view(argv[++i]);
            }
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
                return arg.substr(name.size() + 1);
            return std::nullopt;
        };
        auto bad = [](std::string_view what) {
            std::fprintf(stderr, "error: a value is required for '%.*s'\n\n", int(what.size()), what.data());
            usage(stderr);
            return 2;
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            std::printf("quorl-session-daemon %s\n", std::string(quorl::daemon::kDaemonVersion).c_str());
            return 0;
        }
        if (arg.starts_with("--socket")) {
            auto v = value("--socket");
            if (!v) return bad(arg);
            socket = std::filesystem::path(*v);
        } else if (arg.starts_with("--data-dir")) {
            auto v = value("--data-dir");
            if (!v) return bad(arg);
            data_dir = std::filesystem::path(*v);
        } else if (arg == "daemon" && !daemon) {
            daemon = true;
        } else if (arg == "--foreground" && daemon) {
        } else {
            std::fprintf(stderr, "error: unexpected argument '%s'\n\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (!daemon) {
        usage(stderr);
        return 2;
    }
    quorl::daemon::init_logging();
    return quorl::daemon::run_daemon(socket.value_or(quorl::protocol::default_socket_path()),
                                     data_dir.value_or(quorl::protocol::default_data_dir()));
}
