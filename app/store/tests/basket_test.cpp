// The basket file and its commands, and the template list. HOME points at a
// temporary directory for each test.
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "store/basket.hpp"
#include "store/commands/config.hpp"
#include "core/dispatcher.hpp"
#include "quorl/protocol/session.hpp"
#include "core/runtime.hpp"
#include "store/tests/store_test_support.hpp"

using namespace quorl::app;
using nlohmann::json;
using quorl::app::testing::slurp;
using quorl::app::testing::spit;
using quorl::app::testing::TempDir;

namespace {

// Restores an environment variable when it goes out of scope, so that one test does not affect the
// next. It keeps only the pointer to the name, so the name must outlive the object, as a string
// literal does. The environment belongs to the whole process, so changes should not run alongside
// threads that read it.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        // Copies the text, because the pointer from getenv may become invalid once the variable is
        // changed. An unset variable leaves old_ empty, which the destructor tells apart from one
        // set to "".
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class BasketTest : public ::testing::Test {
protected:
    BasketTest() : runtime(4), dispatcher(runtime.executor()) {
        // HOME must point at the temporary directory before any command runs, or the commands
        // would work on the user's own basket file.
        home.set(dir.path().string());
        register_config_commands(dispatcher);
    }
    // Runs one command to its end and returns its outcome, so that tests can also look at
    // failures.
    CommandOutcome call(std::string_view name, json args = json::object()) {
        return quorl::app::testing::run(runtime.executor(), dispatcher.invoke(name, std::move(args)));
    }
    // For commands that must succeed. A failure is recorded and a null value returned, so the test
    // continues; the message is read only on failure, since gtest evaluates the streamed part only
    // then.
    json ok(std::string_view name, json args = json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
        return r.ok() ? quorl::app::testing::tree(r.value()) : json();
    }
    std::filesystem::path file() const { return dir.path() / ".quorl" / "basket.toml"; }

    // Declared first and so destroyed last: HOME is put back after the dispatcher, the runtime and
    // the directory are gone.
    EnvVar home{"HOME"};
    TempDir dir;
    Runtime runtime;
    Dispatcher dispatcher;
};

}  // namespace

TEST_F(BasketTest, EmptyBasketAndMissingFile) {
    EXPECT_EQ(ok("basket_get"), (json{{"vars", json::object()}, {"hosts", json::object()}}));
    // Reading alone must not create the file.
    EXPECT_FALSE(std::filesystem::exists(file()));
    // A removal of nothing still writes: the file is then exactly the two headers.
    EXPECT_EQ(ok("basket_remove_var", {{"key", "absent"}}), nullptr);
    EXPECT_EQ(slurp(file()), "[vars]\n\n[hosts]\n");
    spit(file(), "");
    EXPECT_EQ(ok("basket_get"), (json{{"vars", json::object()}, {"hosts", json::object()}}));
}

// The texts would be misread as TOML syntax or are not allowed unescaped in a plain string, so
// they survive only if names and values are both quoted and escaped.
TEST_F(BasketTest, AwkwardNamesRoundTripThroughTheFile) {
    const std::vector<std::string> texts = {"a.b", "with space", "quote\"d", "back\\slash", "ünïcødé 名前",
                                            "", "tab\there", "new\nline", "del\x7f", "[hosts]", "=", "'single'"};
    Basket b;
    // Shifting the index puts each text in every role. For i = 0, variable "a.b" gets the value
    // "with space", and host "a.b" gets a variable named quote"d with the value "a.b".
    for (std::size_t i = 0; i < texts.size(); ++i) {
        b.vars[texts[i]] = texts[(i + 1) % texts.size()];
        b.set_host_var(texts[i], texts[(i + 2) % texts.size()], texts[i]);
    }
    auto back = parse_basket_toml(basket_toml_text(b));
    ASSERT_TRUE(back) << back.error().message() << "\n" << basket_toml_text(b);
    EXPECT_EQ(*back, b);

    // And through the commands.
    ok("basket_set_var", {{"key", "x.y z\"ü"}, {"value", ""}});
    ok("basket_set_host_var", {{"hostId", "host.one"}, {"key", ""}, {"value", "v \"q\" ü"}});
    EXPECT_EQ(ok("basket_get"), (json{{"vars", {{"x.y z\"ü", ""}}}, {"hosts", {{"host.one", {{"", "v \"q\" ü"}}}}}}));
}

TEST_F(BasketTest, HostTablesComeAndGo) {
    ok("basket_set_host_var", {{"hostId", "h1"}, {"key", "a"}, {"value", "1"}});
    ok("basket_set_host_var", {{"hostId", "h1"}, {"key", "a"}, {"value", "2"}});
    // The second call replaced the value of the first. With a host present, its own header stands
    // where the bare [hosts] header would be.
    EXPECT_EQ(slurp(file()), "[vars]\n\n[hosts.h1]\na = \"2\"\n");
    // Unknown host or name: nothing changes but the file is rewritten.
    ok("basket_remove_host_var", {{"hostId", "h2"}, {"key", "a"}});
    ok("basket_remove_host_var", {{"hostId", "h1"}, {"key", "b"}});
    EXPECT_EQ(ok("basket_get")["hosts"], (json{{"h1", {{"a", "2"}}}}));
    ok("basket_remove_host_var", {{"hostId", "h1"}, {"key", "a"}});
    EXPECT_EQ(ok("basket_get")["hosts"], json::object());
    // Removing a host's last variable removes its table as well, which brings the bare header
    // back.
    EXPECT_EQ(slurp(file()), "[vars]\n\n[hosts]\n");

    // A hand-written empty table is kept, then dropped by any removal for it.
    spit(file(), "other = 5\n[vars]\nk = 'v'\n[hosts.empty]\n");
    // A change reads the whole file and writes it anew from the parsed basket, so 'v' comes back
    // in double quotes.
    ok("basket_set_var", {{"key", "k2"}, {"value", "v2"}});
    EXPECT_EQ(slurp(file()), "[vars]\nk = \"v\"\nk2 = \"v2\"\n\n[hosts.empty]\n");  // "other" is gone
    ok("basket_remove_host_var", {{"hostId", "empty"}, {"key", "whatever"}});
    EXPECT_EQ(ok("basket_get"), (json{{"vars", {{"k", "v"}, {"k2", "v2"}}}, {"hosts", json::object()}}));
}

TEST_F(BasketTest, AnyTomlFormReads) {
    // Inline tables, dotted keys and multi-line literal strings are other spellings of the same
    // tables, and the reader must accept them although the writer does not use them.
    auto b = parse_basket_toml("vars = { a = \"1\" }\nhosts.h1.\"x y\" = '''lit'''\n[hosts.h2]\n");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->vars, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(b->hosts.at("h1").at("x y"), "lit");
    EXPECT_TRUE(b->hosts.at("h2").empty());
    // Each entry is either broken TOML or has a value of the wrong type: vars, hosts and each host
    // must be tables, and the values inside them must be strings.
    for (const char* bad : {"vars = 1", "hosts = \"x\"", "[hosts]\nh1 = \"x\"", "[vars]\nd = 1979-05-27",
                            "[hosts.h1]\nt = { a = \"b\" }", "[vars\n", "vars.a = [\"x\"]"}) {
        EXPECT_FALSE(parse_basket_toml(bad)) << bad;
    }
}

TEST_F(BasketTest, UnreadableFileMakesEveryCommandRejectAndStaysUntouched) {
    std::filesystem::create_directories(file().parent_path());
    const std::string original = "# mine\nvars.a = 1\n";
    spit(file(), original);
    const std::vector<std::pair<const char*, json>> calls = {
        {"basket_get", json::object()},
        {"basket_set_var", {{"key", "k"}, {"value", "v"}}},
        {"basket_remove_var", {{"key", "a"}}},
        {"basket_set_host_var", {{"hostId", "h"}, {"key", "k"}, {"value", "v"}}},
        {"basket_remove_host_var", {{"hostId", "h"}, {"key", "k"}}},
    };
    // The changing commands must fail too: writing a basket after a failed read would replace the
    // user's file with one that lacks its contents.
    for (const auto& [name, args] : calls) {
        auto r = call(name, args);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_NE(r.error().message().find("expected a string for key `vars.a`"), std::string::npos)
            << r.error().message();
        EXPECT_NE(r.error().message().find("line 2"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(slurp(file()), original);

    spit(file(), "[vars]\na = \"\xff\"\n");
    EXPECT_EQ(call("basket_get").error().message(), "stream did not contain valid UTF-8");
    // The file has to go first, because a directory cannot be created under a name that is in use.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    EXPECT_NE(call("basket_get").error().message().find("Is a directory"), std::string::npos);
    // A missing argument is refused before anything is read or written.
    EXPECT_EQ(call("basket_set_var", {{"key", "k"}}).error().message(),
              "invalid args `value` for command `basket_set_var`: command basket_set_var missing required key value");
}

// Each command reads the file, changes one variable and writes everything back. If two of them
// overlapped, the later write would drop the other's variable, and fewer than 50 would remain.
TEST_F(BasketTest, ConcurrentChangesAllSurvive) {
    // The optional gives the result a default value, which Asio needs to pass along with the
    // exception when a coroutine throws.
    std::vector<std::future<std::optional<CommandOutcome>>> pending;
    for (int i = 0; i < 50; ++i) {
        json args = {{"key", "k" + std::to_string(i)}, {"value", std::to_string(i)}};
        // The arguments are captured by value, because the loop's own copy is gone by the time a
        // waiting coroutine uses them.
        auto run = [this, args]() -> asio::awaitable<std::optional<CommandOutcome>> {
            co_return co_await dispatcher.invoke("basket_set_var", args);
        };
        pending.push_back(asio::co_spawn(runtime.executor(), run, asio::use_future));
    }
    for (auto& f : pending) ASSERT_TRUE(f.get()->ok());
    EXPECT_EQ(ok("basket_get")["vars"].size(), 50u);
}

TEST_F(BasketTest, WithoutHomeTheFileLivesUnderTmp) {
    // Only the path is asked for, so the test leaves /tmp untouched. The fixture restores HOME
    // afterwards.
    home.unset();
    EXPECT_EQ(default_basket_path(), std::filesystem::path("/tmp/.quorl/basket.toml"));
}

TEST_F(BasketTest, TemplateListFollowsShell) {
    EnvVar shell("SHELL");
    // Three cases: a shell path, a variable that is set but empty, and no variable at all.
    for (const auto& value : {std::optional<std::string>("/usr/bin/fish"), std::optional<std::string>(""),
                              std::optional<std::string>()}) {
        if (value) shell.set(*value);
        else shell.unset();
        // An argument that the command does not know must not make it fail.
        json list = ok("template_list", {{"ignored", true}});
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0]["id"], "shell");
        EXPECT_EQ(list[1]["id"], "claude-code");
        EXPECT_EQ(list[2]["id"], "codex");
        // The expected command comes from the protocol library, called with the same value or with
        // null when the variable is unset, so its fallback is not repeated here.
        EXPECT_EQ(list[0]["command"], quorl::protocol::SessionTemplate::shell(value ? value->c_str() : nullptr).command);
        if (value) {
            // An empty SHELL is passed on as an empty command, not treated as unset.
            EXPECT_EQ(list[0]["command"], *value);
        }
        EXPECT_EQ(list[0]["kind"], (json{{"type", "Shell"}}));
        EXPECT_EQ(list[1]["kind"], (json{{"type", "Agent"}, {"template", "claude-code"}}));
        EXPECT_EQ(list[2]["cwd"], nullptr);
    }
}
