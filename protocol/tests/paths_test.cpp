/*
 * Checks the data directory and socket path worked out from a home directory. Each table row goes
 * first to the functions that take the home as an argument, then to the ones that read HOME, which
 * a guard sets for that row and puts back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quorl/protocol/paths.hpp"

using namespace quorl::protocol;

namespace {

// Sets or unsets HOME for one case and restores it afterwards.
class HomeGuard {
public:
    explicit HomeGuard(const char* value) {
        // Copied into a string because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
    }
    ~HomeGuard() {
        // Unset has to come back as unset, not as empty: the table below expects /tmp/.quorl for
        // one and the relative .quorl for the other.
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST(DefaultPaths, FromHome) {
    struct {
        const char* home;
        const char* data_dir;
        const char* socket;
    } cases[] = {
        {"/home/ann", "/home/ann/.quorl", "/home/ann/.quorl/daemon.sock"},
        {"/home/ann/", "/home/ann/.quorl", "/home/ann/.quorl/daemon.sock"},
        {"/", "/.quorl", "/.quorl/daemon.sock"},
        {nullptr, "/tmp/.quorl", "/tmp/.quorl/daemon.sock"},
        {"/home/\xff\xfe", "/tmp/.quorl", "/tmp/.quorl/daemon.sock"},
        {"", ".quorl", ".quorl/daemon.sock"},
        {"/home/Zoë", "/home/Zoë/.quorl", "/home/Zoë/.quorl/daemon.sock"},
    };
    for (const auto& c : cases) {
        // A std::string can't be built from a null pointer, so the unset row gets a label of its
        // own.
        const std::string label = c.home ? c.home : "(unset)";
        EXPECT_EQ(default_data_dir(c.home).native(), c.data_dir) << label;
        EXPECT_EQ(default_socket_path(c.home).native(), c.socket) << label;
        // The environment-reading forms agree with the pure ones.
        HomeGuard guard(c.home);
        EXPECT_EQ(default_data_dir().native(), c.data_dir) << label;
        EXPECT_EQ(default_socket_path().native(), c.socket) << label;
    }
}
