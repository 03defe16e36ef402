// quorl-session-daemon: the daemon server and its command-line client.
#include "cli.hpp"
#include "daemon.hpp"
#include "logging.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A descriptor 0-2 closed by our parent would be handed to the next thing we
// open (the daemon's socket), which would then be read as input or written as
// output. /dev/null takes its place.
void keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        } else if (opened == fd) {
            ::fcntl(fd, F_SETFD, 0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors();
    quorl::daemon::init_logging();
    return quorl::cli::run_cli(argc, argv, [](const std::filesystem::path& socket_path,
                                              const std::filesystem::path& data_dir) {
        return quorl::daemon::run_daemon(socket_path, data_dir);
    });
}
