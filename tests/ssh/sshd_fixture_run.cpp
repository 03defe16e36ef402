// The sshd fixture for tests written in other languages (the window tests):
// starts it, prints one JSON line with what a client needs, and tears it
// down (user, processes, files) when its standard input closes.
#include "sshd_fixture.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main() {
    auto* s = quorl::test::Sshd::get();
    if (!s) {
        std::fprintf(stderr, "the sshd fixture did not start\n");
        return 1;
    }
    auto quoted = [](const std::string& v) {
        std::string out = "\"";
        for (char c : v) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return out + "\"";
    };
    std::printf("{\"port\": %u, \"user\": %s, \"key\": %s, \"home\": %s, \"root\": %s, \"as_root\": %s}\n",
                unsigned(s->port), quoted(s->user).c_str(), quoted(s->key_ed25519.string()).c_str(),
                quoted(s->home.string()).c_str(), quoted(s->root.string()).c_str(), s->as_root ? "true" : "false");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    s->kill_user_processes();
    quorl::test::Sshd::teardown();
    return 0;
}
