/*
 * Turns the command line into either a daemon start or one session action, and runs it. Parser
 * declares the commands and writes what it reads into a Bindings; parse_cli copies the part that
 * belongs to the chosen command into a Cli. Help, version and usage errors produce no Cli, only
 * text and an exit code in the ParseOutcome, so parsing itself prints nothing. run_cli prints that
 * text, fills in default paths and hands over to the daemon runner or the session action. Bad
 * usage exits with 2, a failed action with 1.
 */
#include "cli.hpp"

#include "client.hpp"
#include "quorl/protocol/paths.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

#include <memory>
#include <vector>

namespace quorl::cli {
namespace {

constexpr const char* description = "Quorl session daemon - persistent terminal session manager";

// Everything the parser binds to; moved into a Cli once parsing succeeded.
struct Bindings {
    // Stays empty unless the option is given on some level, which is how run_cli knows to use the
    // default path.
    std::optional<std::filesystem::path> socket;
    std::optional<std::filesystem::path> data_dir;
    bool foreground = true;
    Create create;
    // Kept apart from create and copied into it only when the option was given, so parse_cli can
    // tell an absent option from an empty value.
    std::string create_name, create_shell, create_cwd;
    List list;
    Attach attach;
    Resize resize;
    Kill kill;
    Rename rename;
    // Shared by the top-level help and `session help`; which of the two was parsed decides where
    // the lookup starts.
    std::vector<std::string> help_path;
};

// The global options are declared on every level (rather than letting
// subcommands fall through to their parent) so that they work after the
// subcommand while -V/--version stays a top-level flag only.
void add_globals(CLI::App* app, Bindings& b) {
    // The lambda keeps a reference to b, so the Bindings must stay alive and in place until
    // parsing is over.
    app->add_option_function<std::string>(
           "--socket", [&b](const std::string& v) { b.socket = std::filesystem::path(v); },
           "Path to the Unix socket")
        ->type_name("SOCKET");
    app->add_option_function<std::string>(
           "--data-dir", [&b](const std::string& v) { b.data_dir = std::filesystem::path(v); },
           "Path to the data directory")
        ->type_name("DATA_DIR");
}

CLI::App* add_help_subcommand(CLI::App* parent, Bindings& b) {
    CLI::App* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", b.help_path, "Print help for the subcommand(s)")->type_name("");
    return help;
}

// Without the override, `--json` sets the target to true and `--json=false` is a parse error
// instead of a way to turn the flag off.
CLI::Option* add_flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
    return app->add_flag(name, target, help)->disable_flag_override();
}

// The raw pointers refer to subcommands owned by app and are valid only as long as the Parser.
// Options are bound by reference to the Bindings given to the constructor, so that object has to
// outlive parsing.
struct Parser {
    CLI::App app{description, program_name};
    CLI::App* daemon = nullptr;
    CLI::App* session = nullptr;
    CLI::App* help = nullptr;
    CLI::App* session_help = nullptr;
    CLI::App *create = nullptr, *list = nullptr, *attach = nullptr, *resize = nullptr, *kill = nullptr,
             *rename = nullptr;

    explicit Parser(Bindings& b) {
        app.set_version_flag("-V,--version", std::string(program_name) + " " + std::string(program_version),
                             "Print version");
        // Must come before the subcommands are added: each copies its parent's help flag when it
        // is created, so a later call would not change theirs.
        app.set_help_flag("-h,--help", "Print help");
        // Exactly one subcommand. The last branches of parse_cli rely on this, here and on
        // session, when they treat whatever is left over as daemon or rename.
        app.require_subcommand(1);
        add_globals(&app, b);

        daemon = app.add_subcommand("daemon", "Run the daemon (Unix socket server)");
        add_flag(daemon, "--foreground", b.foreground, "Run in foreground (don't daemonize)");
        add_globals(daemon, b);

        session = app.add_subcommand("session", "Manage sessions");
        session->require_subcommand(1);
        add_globals(session, b);

        create = session->add_subcommand("create", "Create a new session");
        create->add_option("-n,--name", b.create_name, "Session name")->type_name("NAME");
        create->add_option("-s,--shell", b.create_shell, "Shell to use")->type_name("SHELL");
        create->add_option("-c,--cwd", b.create_cwd, "Working directory")->type_name("CWD");
        // capture_default_str puts the value b.create.cols holds now into the help text, so the
        // default is kept in Create alone.
        create->add_option("--cols", b.create.cols, "Terminal columns")->type_name("COLS")->capture_default_str();
        create->add_option("--rows", b.create.rows, "Terminal rows")->type_name("ROWS")->capture_default_str();
        add_flag(create, "--json", b.create.json, "Output as JSON");
        add_globals(create, b);

        list = session->add_subcommand("list", "List all sessions");
        add_flag(list, "--json", b.list.json, "Output as JSON");
        add_globals(list, b);

        attach = session->add_subcommand("attach", "Attach to a session (stream I/O)");
        attach->add_option("ID", b.attach.id, "Session ID")->type_name("")->required();
        attach->add_option("--history-bytes", b.attach.history_bytes, "Bytes of history to replay")
            ->type_name("HISTORY_BYTES")
            ->capture_default_str();
        attach->footer(
            "From a terminal, the attach puts it in raw mode and follows its size; Ctrl-\\ detaches and "
            "leaves the session running.");
        add_globals(attach, b);

        resize = session->add_subcommand("resize", "Resize a session's PTY");
        resize->add_option("ID", b.resize.id, "Session ID")->type_name("")->required();
        resize->add_option("--cols", b.resize.cols, "Terminal columns")->type_name("COLS")->required();
        resize->add_option("--rows", b.resize.rows, "Terminal rows")->type_name("ROWS")->required();
        add_globals(resize, b);

        kill = session->add_subcommand("kill", "Kill a session");
        kill->add_option("ID", b.kill.id, "Session ID")->type_name("")->required();
        add_globals(kill, b);

        rename = session->add_subcommand("rename", "Rename a session");
        rename->add_option("ID", b.rename.id, "Session ID")->type_name("")->required();
        rename->add_option("NAME", b.rename.name, "New name")->type_name("")->required();
        add_globals(rename, b);

        // Added after the other commands so that help comes last in the command lists.
        session_help = add_help_subcommand(session, b);
        help = add_help_subcommand(&app, b);
    }
};

// The deepest subcommand the parser entered, for help and usage texts.
const CLI::App* deepest(const CLI::App* app) {
    // Without an argument, get_subcommands returns only those the parser entered, so this follows
    // the first one down: `session create --cols x` ends at create. With none entered, the result
    // is app itself.
    for (const CLI::App* sub : app->get_subcommands()) return deepest(sub);
    return app;
}

// Walks up through the parents and puts each name in front, so create gives the program name
// followed by `session create`.
std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

// The formatter directly: App::help() would show a selected subcommand's
// help instead (`help` itself, after `quorl-session-daemon help`).
std::string help_of(const CLI::App* app) {
    return app->get_formatter()->make_help(app, command_path(app), CLI::AppFormatMode::Normal);
}

std::string usage_error(const CLI::App* app, const std::string& message) {
    std::string usage = CLI::Formatter().make_usage(app, command_path(app));
    // make_usage ends with a newline; keep one blank line before the hint.
    return "error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n";
}

// `help [COMMAND]...` under `parent`: help of the named subcommand, on stdout.
ParseOutcome run_help(const CLI::App* parent, const std::vector<std::string>& names) {
    ParseOutcome out;
    const CLI::App* target = parent;
    // Each name is looked up among the children of the one before: `help session create` goes from
    // the program to session to create. An unknown name stops the walk with the usage of the level
    // reached, and no names at all give the help of parent.
    for (const std::string& name : names) {
        const CLI::App* next = nullptr;
        // The empty filter selects all declared subcommands; the call without arguments would
        // return just the parsed ones.
        for (const CLI::App* sub : target->get_subcommands({})) {
            if (sub->check_name(name)) next = sub;
        }
        if (next == nullptr) {
            out.exit_code = 2;
            out.err = usage_error(target, "unrecognized subcommand '" + name + "'");
            return out;
        }
        target = next;
    }
    out.out = help_of(target);
    return out;
}

}  // namespace

ParseOutcome parse_cli(int argc, const char* const* argv) {
    // Declared before the parser that refers to it, and therefore destroyed after it.
    Bindings b;
    Parser p(b);
    ParseOutcome out;

    // A bare program name gets the full help on standard error instead of the short usage error
    // that the missing subcommand would cause.
    if (argc <= 1) {
        out.exit_code = 2;
        out.err = help_of(&p.app);
        return out;
    }

    try {
        // The help and version exceptions also derive from CLI::ParseError, so their handlers have
        // to stand before the general one, or --help would be reported as bad usage.
        p.app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out.out = help_of(deepest(&p.app));
        return out;
    } catch (const CLI::CallForAllHelp&) {
        out.out = help_of(deepest(&p.app));
        return out;
    } catch (const CLI::CallForVersion& e) {
        out.out = std::string(e.what()) + "\n";
        return out;
    } catch (const CLI::ParseError& e) {
        const CLI::App* where = deepest(&p.app);
        out.exit_code = 2;
        // True at the top level and at session, where a subcommand is required and none was
        // entered; false at a command such as create, whose minimum is 0.
        const bool no_action = where->get_subcommands().empty() && where->get_require_subcommand_min() > 0;
        const std::vector<std::string> left = where->remaining();
        // The cast limits this to the missing subcommand: `session --socket` without a value is a
        // different error and keeps its own message below.
        if (where == p.session && no_action && left.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
            out.err = help_of(p.session);  // `session` alone shows its help
        } else if (no_action && !left.empty()) {
            // The first leftover word makes a clearer message than the library's: `session foo`
            // reports an unrecognized subcommand 'foo', and `session --foo` an unexpected argument
            // '--foo'.
            const std::string& arg = left.front();
            out.err = usage_error(where, (arg.rfind("-", 0) == 0 ? "unexpected argument '" : "unrecognized subcommand '") +
                                             arg + "'");
        } else {
            out.err = usage_error(where, e.what());
        }
        return out;
    }

    // Both help checks come before the action is chosen. `session help` also marks session as
    // parsed, so it would otherwise reach the last branch below and become a rename.
    if (p.help->parsed()) return run_help(&p.app, b.help_path);
    if (p.session_help->parsed()) return run_help(p.session, b.help_path);

    // Starts out as the daemon command and is replaced if session was parsed.
    Cli cli{b.socket, b.data_dir, DaemonCommand{b.foreground}};
    if (p.session->parsed()) {
        SessionAction action;
        if (p.create->parsed()) {
            Create c = b.create;
            if (p.create->count("--name")) c.name = b.create_name;
            if (p.create->count("--shell")) c.shell = b.create_shell;
            if (p.create->count("--cwd")) c.cwd = std::filesystem::path(b.create_cwd);
            action = c;
        } else if (p.list->parsed()) {
            action = b.list;
        } else if (p.attach->parsed()) {
            action = b.attach;
        } else if (p.resize->parsed()) {
            action = b.resize;
        } else if (p.kill->parsed()) {
            action = b.kill;
        } else {
            // Only rename can be left here. A new session subcommand needs its own branch above,
            // or it would be run as a rename.
            action = b.rename;
        }
        cli.command = SessionCommand{std::move(action)};
    }
    out.cli = std::move(cli);
    return out;
}

int run_cli(int argc, const char* const* argv, const DaemonRunner& run_daemon) {
    // A write to a closed pipe or socket must fail with EPIPE rather than end
    // the process: attach ends cleanly when its reader goes away.
    std::signal(SIGPIPE, SIG_IGN);

    ParseOutcome parsed = parse_cli(argc, argv);
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    // Empty after help, version or a usage error, whose text has just been printed.
    if (!parsed.cli) return parsed.exit_code;

    const Cli& cli = *parsed.cli;
    // value_or evaluates its argument first, so the default paths are worked out even when both
    // options are given.
    const std::filesystem::path data_dir = cli.data_dir.value_or(protocol::default_data_dir());
    const std::filesystem::path socket_path = cli.socket.value_or(protocol::default_socket_path());

    // The runner's return value becomes the exit status. Only the daemon is given the data
    // directory; session actions get just the socket path.
    if (std::holds_alternative<DaemonCommand>(cli.command)) return run_daemon(socket_path, data_dir);

    // A successful result carries the exit status to return, which need not be 0.
    auto result = handle_cli_action(std::get<SessionCommand>(cli.command).action, socket_path);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
        return 1;
    }
    return *result;
}

}  // namespace quorl::cli
