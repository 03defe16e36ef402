// The user's passwd entry, read straight from /etc/passwd by uid.
//
// The daemon binary is linked fully static and copied to hosts we know
// nothing about, so it must not reach glibc's NSS (getpwuid and friends
// dlopen the host's NSS modules at run time). HOME and SHELL come first
// everywhere; this is only their fallback. Users known only to a directory
// service (LDAP, sssd) have no line here and fall through to the next
// default, as with HOME and SHELL unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl {

struct PasswdEntry {
    std::string home;   // empty when the field is empty
    std::string shell;  // empty when the field is empty
};

// Pure: the first line of a passwd file's text whose uid field is uid
// (name:password:uid:gid:gecos:home:shell). Lines with fewer fields, NIS
// "+"/"-" lines and malformed uids are skipped.
std::optional<PasswdEntry> find_passwd_entry(std::string_view passwd_text, unsigned long uid);

// The current uid's entry in /etc/passwd, or nullopt.
std::optional<PasswdEntry> current_passwd_entry();

// The entry's home directory and login shell when present and not empty.
std::optional<std::string> passwd_home();
std::optional<std::string> passwd_shell();

}  // namespace quorl
