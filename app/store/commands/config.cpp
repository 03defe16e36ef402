#include "commands/config.hpp"

#include <boost/asio/this_coro.hpp>

#include <quorl/async/blocking.hpp>
#include "basket.hpp"
#include "dispatcher.hpp"
#include "quorl/protocol/session.hpp"

namespace quorl::app {
namespace {

using nlohmann::json;

// Runs one load-change-save on the pool for blocking work.
template <class F>
asio::awaitable<CommandOutcome> change(F f) {
    auto job = [f = std::move(f)]() mutable { return change_basket(default_basket_path(), f); };
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await quorl::async::run_blocking(quorl::async::blocking_executor(ex), std::move(job));
    if (!r) co_return quorl::Error(r.error().message());
    co_return json(nullptr);
}

struct KeyArgs {
    std::string key;
};
struct KeyValueArgs {
    std::string key;
    std::string value;
};
struct HostKeyArgs {
    std::string host_id;
    std::string key;
};
struct HostKeyValueArgs {
    std::string host_id;
    std::string key;
    std::string value;
};

asio::awaitable<CommandOutcome> basket_get(CommandContext&, NoArgs) {
    auto read = [] { return read_basket(default_basket_path()); };
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await quorl::async::run_blocking(quorl::async::blocking_executor(ex), read);
    if (!r) co_return quorl::Error(r.error().message());
    co_return ordered_result(basket_json(*r));
}

asio::awaitable<CommandOutcome> template_list(CommandContext&, NoArgs) {
    auto r = quorl::protocol::to_json(quorl::protocol::SessionTemplate::builtins());
    if (!r) co_return quorl::Error(r.error().message());
    co_return ordered_result(*r);
}

}  // namespace

void register_config_commands(Dispatcher& d) {
    constexpr bool no_state = false;
    d.add(make_command("basket_get", no_args, basket_get, no_state));
    d.add(make_command(
        "basket_set_var",
        [](ArgReader& r) {
            KeyValueArgs a;
            a.key = r.required<std::string>("key");
            a.value = r.required<std::string>("value");
            return a;
        },
        [](CommandContext&, KeyValueArgs a) {
            return change([a = std::move(a)](Basket& b) { b.vars[a.key] = a.value; });
        },
        no_state));
    d.add(make_command(
        "basket_remove_var", [](ArgReader& r) { return KeyArgs{r.required<std::string>("key")}; },
        [](CommandContext&, KeyArgs a) { return change([a = std::move(a)](Basket& b) { b.vars.erase(a.key); }); },
        no_state));
    d.add(make_command(
        "basket_set_host_var",
        [](ArgReader& r) {
            HostKeyValueArgs a;
            a.host_id = r.required<std::string>("hostId");
            a.key = r.required<std::string>("key");
            a.value = r.required<std::string>("value");
            return a;
        },
        [](CommandContext&, HostKeyValueArgs a) {
            return change([a = std::move(a)](Basket& b) { b.set_host_var(a.host_id, a.key, a.value); });
        },
        no_state));
    d.add(make_command(
        "basket_remove_host_var",
        [](ArgReader& r) {
            HostKeyArgs a;
            a.host_id = r.required<std::string>("hostId");
            a.key = r.required<std::string>("key");
            return a;
        },
        [](CommandContext&, HostKeyArgs a) {
            return change([a = std::move(a)](Basket& b) { b.remove_host_var(a.host_id, a.key); });
        },
        no_state));
    d.add(make_command("template_list", no_args, template_list, no_state));
}

}  // namespace quorl::app
