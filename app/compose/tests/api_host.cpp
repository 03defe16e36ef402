// A headless quorl-app for the API's end-to-end tests and benchmarks: the
// real start-up (daemon client, registry, event dispatcher, localhost
// server) and the real command table, without the window. It prints
// {"port": N} once serving, then answers one JSON command per stdin line,
// {"cmd": name, "args": {...}}, with {"ok": value} or {"err": text}.
//
//   quorl_api_host [--idle-ms N] [--no-server]
#include "api/localhost_server.hpp"
#include "compose/app.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

#include <quorl/async/block_on.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using namespace quorl::app;

namespace {

// The page of a headless app: every channel takes whatever it is sent, so
// session_attach works as the front end uses it (output reaches the registry).
class DiscardingSink : public ChannelSink {
public:
    bool send_json(const nlohmann::ordered_json&) override { return true; }
};
class HeadlessPage : public Page {
public:
    std::string label() const override { return "main"; }
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const nlohmann::json&) override {
        return std::shared_ptr<ChannelSink>(std::make_shared<DiscardingSink>());
    }
};

}  // namespace

int main(int argc, char** argv) {
    init_logging();
    api::ServerOptions options;
    bool serve = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-ms") == 0 && i + 1 < argc) {
            options.idle_timeout = std::chrono::milliseconds(std::stol(argv[++i]));
        } else if (std::strcmp(argv[i], "--no-server") == 0) {
            serve = false;
        } else {
            std::fprintf(stderr, "usage: quorl_api_host [--idle-ms N] [--no-server]\n");
            return 2;
        }
    }

    Runtime commands(2);
    Dispatcher dispatcher(commands.executor());
    App app(dispatcher);

    AppStateHooks hooks;
    if (serve) {
        hooks.start_localhost_server = [options](AppState& state) -> boost::asio::awaitable<quorl::Result<std::uint16_t>> {
            api::LocalhostServices services;
            services.orchestrator = api::OrchestratorServices{state.orchestrator, state.daemon_client, {}};
            services.data_dir = state.data_dir;
            services.options = options;
            auto server = co_await api::start_localhost_server(std::move(services));
            if (!server) co_return std::move(server).error();
            co_return (*server)->port();
        };
    }
    StartupOptions startup;
    std::error_code ec;
    startup.exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    auto started = app.start_blocking(hooks, startup);
    if (!started) {
        std::fprintf(stderr, "Failed to initialize app state: %s\n", started.error().message().c_str());
        return 1;
    }
    auto state = app.state();
    std::cout << nlohmann::json{{"port", state->server_port}}.dump() << std::endl;

    auto page = std::make_shared<HeadlessPage>();
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::ordered_json out;
        try {
            auto call = nlohmann::json::parse(line);
            auto r = quorl::async::block_on(commands.executor(),
                                            dispatcher.invoke(call.at("cmd").get<std::string>(),
                                                              call.value("args", nlohmann::json::object()), page));
            // As the page reads it: ordered records arrive as JSON text.
            if (r) out = {{"ok", quorl::app::result_value(r.value())}};
            else out = {{"err", r.error().message()}};
        } catch (const std::exception& e) {
            out = {{"err", std::string("bad line: ") + e.what()}};
        }
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
    app.stop();
    state.reset();
    commands.stop();
    return 0;
}
