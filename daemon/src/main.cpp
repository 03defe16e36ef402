// quorl-session-daemon: the daemon server and its command-line client.
#include "cli.hpp"
#include "daemon.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
    quorl::daemon::init_logging();
    return quorl::cli::run_cli(argc, argv, [](const std::filesystem::path& socket_path,
                                              const std::filesystem::path& data_dir) {
        return quorl::daemon::run_daemon(socket_path, data_dir);
    });
}
