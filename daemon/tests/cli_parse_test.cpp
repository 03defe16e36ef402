// The parsed form of the command line; streams and exit statuses of the real
// binary are checked end to end in tests/cli.
#include <gtest/gtest.h>

#include <vector>

#include "cli.hpp"

#include <quorl/base/version.hpp>

namespace quorl::cli {
namespace {

// Puts the program name in front, since parse_cli takes its arguments laid out like argv; the
// tests list only what follows it.
ParseOutcome parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quorl-session-daemon");
    return parse_cli(static_cast<int>(args.size()), args.data());
}

// The result refers into out, so it is good only until out is assigned again. Check out.cli first;
// std::get throws if the command is not a session command.
const SessionAction& action_of(const ParseOutcome& out) {
    return std::get<SessionCommand>(out.cli->command).action;
}

TEST(ParseCli, CreateDefaultsAndValues) {
    auto out = parse({"session", "create"});
    ASSERT_TRUE(out.cli);
    const auto& c = std::get<Create>(action_of(out));
    EXPECT_EQ(c.cols, 80);
    EXPECT_EQ(c.rows, 24);
    // One check covers all four: the three optional values must be absent and the flag off.
    EXPECT_FALSE(c.name || c.shell || c.cwd || c.json);

    // This assignment replaces what c refers to, hence the fresh reference d below. The sizes 0
    // and 65535 are the two ends of a 16-bit range; 65536 is refused in the usage error test.
    out = parse({"session", "create", "-n", "dev", "-s", "/bin/sh", "-c", "/tmp", "--cols", "0", "--rows",
                 "65535", "--json"});
    ASSERT_TRUE(out.cli);
    const auto& d = std::get<Create>(action_of(out));
    EXPECT_EQ(d.name, "dev");
    EXPECT_EQ(d.shell, "/bin/sh");
    EXPECT_EQ(d.cwd, std::filesystem::path("/tmp"));
    EXPECT_EQ(d.cols, 0);
    EXPECT_EQ(d.rows, 65535);
    EXPECT_TRUE(d.json);

    // An empty name is a name, not an absent one.
    out = parse({"session", "create", "--name", ""});
    ASSERT_TRUE(out.cli);
    // An optional equals a string only when it holds one, so this also proves that the name is
    // present.
    EXPECT_EQ(std::get<Create>(action_of(out)).name, "");
}

TEST(ParseCli, IdsStayTextAndValuesArrive) {
    // The parser does not judge ids: a malformed one is no usage error and reaches the command as
    // typed.
    auto out = parse({"session", "attach", "not-a-uuid"});
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(std::get<Attach>(action_of(out)).id, "not-a-uuid");
    EXPECT_EQ(std::get<Attach>(action_of(out)).history_bytes, 65536u);

    // This is 2^64 - 1, the largest 64-bit count, so a narrower or signed type on the way would
    // show up here.
    out = parse({"session", "attach", "x", "--history-bytes", "18446744073709551615"});
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(std::get<Attach>(action_of(out)).history_bytes, 18446744073709551615ull);

    // The rows come first on purpose: values go by option name, not by position.
    out = parse({"session", "resize", "x", "--rows", "40", "--cols", "120"});
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(std::get<Resize>(action_of(out)).cols, 120);
    EXPECT_EQ(std::get<Resize>(action_of(out)).rows, 40);

    out = parse({"session", "rename", "x", "new name"});
    ASSERT_TRUE(out.cli);
    EXPECT_EQ(std::get<Rename>(action_of(out)).name, "new name");
}

TEST(ParseCli, GlobalOptionsBeforeOrAfterTheSubcommand) {
    // The same two options are given before, between and after the subcommands, once in the
    // "--socket=/s" form, and must land in the same fields.
    for (auto args : std::vector<std::vector<const char*>>{
             {"--socket", "/s", "--data-dir", "/d", "session", "list"},
             {"session", "--socket", "/s", "list", "--data-dir", "/d"},
             {"session", "list", "--socket=/s", "--data-dir", "/d"},
         }) {
        auto out = parse(args);
        ASSERT_TRUE(out.cli);
        EXPECT_EQ(out.cli->socket, std::filesystem::path("/s"));
        EXPECT_EQ(out.cli->data_dir, std::filesystem::path("/d"));
    }
    auto out = parse({"daemon", "--socket", "/s"});
    ASSERT_TRUE(out.cli);
    EXPECT_TRUE(std::holds_alternative<DaemonCommand>(out.cli->command));
    EXPECT_EQ(out.cli->socket, std::filesystem::path("/s"));
    // An option that was not given stays empty, so choosing a default is left to the code that
    // uses the result.
    EXPECT_FALSE(out.cli->data_dir);
}

TEST(ParseCli, UsageErrorsGoToStandardErrorWithStatus2) {
    // Some of these are near misses: resize needs both sizes, the version options count only at
    // the top level, and --foreground is a flag that takes no value, whether after a blank or an
    // equals sign.
    for (auto args : std::vector<std::vector<const char*>>{
             {"--socket", "/s"},
             {"bogus"},
             {"session", "bogus"},
             {"session", "create", "--cols", "65536"},
             {"session", "create", "--cols", "-1"},
             {"session", "create", "--rows", "abc"},
             {"session", "resize", "x", "--cols", "80"},
             {"session", "kill"},
             {"session", "rename", "x"},
             {"session", "kill", "a", "b"},
             {"session", "list", "--version"},
             {"session", "--version"},
             {"daemon", "-V"},
             {"daemon", "--foreground", "false"},
             {"daemon", "--foreground=false"},
             {"help", "bogus"},
         }) {
        auto out = parse(args);
        EXPECT_FALSE(out.cli) << args.back();
        EXPECT_EQ(out.exit_code, 2) << args.back();
        // Standard output stays empty, so a caller that parses it never takes a usage text for a
        // result.
        EXPECT_TRUE(out.out.empty()) << args.back();
        EXPECT_NE(out.err.find("Usage:"), std::string::npos) << out.err;
    }
}

TEST(ParseCli, HelpAndVersion) {
    // kVersionLine points into this string, which must therefore outlive the cases below.
    const std::string version_line = "quorl-session-daemon " + std::string(quorl::kVersion) + "\n";
    const char* kVersionLine = version_line.c_str();
    struct Case {
        std::vector<const char*> args;
        int code;
        bool on_stdout;
        const char* contains;
    } cases[] = {
        {{}, 2, false, "Manage sessions"},
        {{"session"}, 2, false, "Create a new session"},
        {{"-h"}, 0, true, "Quorl session daemon - persistent terminal session manager"},
        {{"help"}, 0, true, "Run the daemon (Unix socket server)"},
        {{"help", "session"}, 0, true, "Resize a session's PTY"},
        {{"help", "session", "attach"}, 0, true, "Bytes of history to replay"},
        {{"session", "help", "create"}, 0, true, "Terminal columns"},
        {{"session", "--help"}, 0, true, "Kill a session"},
        {{"session", "create", "-h"}, 0, true, "Shell to use"},
        {{"daemon", "--help"}, 0, true, "Run in foreground (don't daemonize)"},
        {{"--version"}, 0, true, kVersionLine},
        {{"-V"}, 0, true, kVersionLine},
    };
    for (const auto& c : cases) {
        auto out = parse(c.args);
        // There is no command to run even when the status is 0, so a caller must look at cli
        // before using it and otherwise exit with exit_code.
        EXPECT_FALSE(out.cli);
        EXPECT_EQ(out.exit_code, c.code);
        // Help that was asked for goes to standard output with status 0; help shown because a
        // command is missing goes to standard error with status 2. The other stream must stay
        // empty.
        const std::string& text = c.on_stdout ? out.out : out.err;
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
        EXPECT_TRUE((c.on_stdout ? out.err : out.out).empty());
    }
    // The cases only look for a piece of the text; this compares the whole output, so nothing may
    // surround the version line.
    EXPECT_EQ(parse({"--version"}).out, kVersionLine);
}

}  // namespace
}  // namespace quorl::cli
