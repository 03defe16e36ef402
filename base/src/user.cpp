/*
 * Looks up a user's home directory and login shell by parsing the passwd file itself, without
 * getpwuid. Both passwd_home and passwd_shell read the file afresh on each call, take the first
 * line whose uid is the process's real uid, and return one field of it. An unreadable file, a uid
 * without a line and an empty field all come out as nullopt.
 */
#include "quorl/base/user.hpp"

#include "quorl/base/system.hpp"

#include <unistd.h>

#include <charconv>

namespace quorl {
namespace {

constexpr const char* kPasswdFile = "/etc/passwd";
// Far above any real passwd file; a bound so a strange file cannot make
// the lookup allocate without limit.
constexpr std::size_t kMaxPasswdBytes = 64u << 20;

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

std::optional<PasswdEntry> find_passwd_entry(std::string_view text, unsigned long uid) {
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline needs its own branch: npos + 1 wraps to 0, so substr would
        // hand back the same text and the loop would not end.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty() || line.front() == '+' || line.front() == '-' || line.front() == '#') continue;

        std::string_view fields[7];
        std::size_t count = 0;
        while (count < 7) {
            std::size_t colon = line.find(':');
            // The shell is the rest of the line (it holds no colon in practice).
            if (count == 6 || colon == std::string_view::npos) {
                fields[count++] = line;
                break;
            }
            fields[count++] = line.substr(0, colon);
            line.remove_prefix(colon + 1);
        }
        if (count < 7) continue;

        std::string_view uid_text = fields[2];
        unsigned long value = 0;
        auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), value);
        // from_chars stops at the first character that is no digit, so "10x0" parses as 10.
        // Comparing end with the end of the field is what refuses it.
        if (uid_text.empty() || ec != std::errc() || end != uid_text.data() + uid_text.size()) continue;
        if (value != uid) continue;

        std::string_view shell = fields[6];
        if (!shell.empty() && shell.back() == '\r') shell.remove_suffix(1);
        return PasswdEntry{std::string(fields[5]), std::string(shell)};
    }
    return std::nullopt;
}

std::optional<PasswdEntry> current_passwd_entry() {
    auto text = read_file(kPasswdFile, kMaxPasswdBytes);
    if (!text) return std::nullopt;
    return find_passwd_entry(*text, ::getuid());
}

std::optional<std::string> passwd_home() {
    auto entry = current_passwd_entry();
    if (!entry) return std::nullopt;
    return non_empty(std::move(entry->home));
}

std::optional<std::string> passwd_shell() {
    auto entry = current_passwd_entry();
    if (!entry) return std::nullopt;
    return non_empty(std::move(entry->shell));
}

}  // namespace quorl
