/*
 * Serves the basket commands and the template list. Each basket command builds a small closure,
 * runs it on the pool for blocking work and turns the result into a reply; changes go through
 * change_basket, so load, edit and save happen under the one basket lock. The argument structs are
 * only decode targets for the fields named at registration.
 */
#include "store/commands/config.hpp"

#include <boost/asio/this_coro.hpp>

#include <quorl/async/blocking.hpp>
#include "store/basket.hpp"
#include "core/dispatcher.hpp"
#include "quorl/protocol/session.hpp"

namespace quorl::app {
namespace {

using nlohmann::json;

// Runs one load-change-save on the pool for blocking work.
template <class F>
asio::awaitable<CommandOutcome> change(F f) {
    // The path is worked out inside the job, at the moment the change runs. The job owns f,
    // because it runs away from this coroutine.
    auto job = [f = std::move(f)]() mutable { return change_basket(default_basket_path(), f); };
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await quorl::async::run_blocking(quorl::async::blocking_executor(ex), std::move(job));
    // A failed load and a failed save both end here and reach the caller as their message alone.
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
    // The built-in templates need no file, so this runs without the pool.
    auto r = quorl::protocol::to_json(quorl::protocol::SessionTemplate::builtins());
    if (!r) co_return quorl::Error(r.error().message());
    co_return ordered_result(*r);
}

}  // namespace

void register_config_commands(Dispatcher& d) {
    d.add(make_command("basket_get", no_args, basket_get));
    d.add(make_command(
        "basket_set_var", decode_fields(field("key", &KeyValueArgs::key), field("value", &KeyValueArgs::value)),
        [](CommandContext&, KeyValueArgs a) {
            // This lambda is no coroutine: the arguments move into the closure, which change()
            // takes by value, so they outlive the handler's return. An existing key is
            // overwritten.
            return change([a = std::move(a)](Basket& b) { b.vars[a.key] = a.value; });
        }));
    // Removing a key that is not there is no error, and the file is saved all the same.
    d.add(make_command(
        "basket_remove_var", decode_fields(field("key", &KeyArgs::key)),
        [](CommandContext&, KeyArgs a) { return change([a = std::move(a)](Basket& b) { b.vars.erase(a.key); }); }));
    d.add(make_command(
        "basket_set_host_var",
        decode_fields(field("hostId", &HostKeyValueArgs::host_id), field("key", &HostKeyValueArgs::key),
                      field("value", &HostKeyValueArgs::value)),
        [](CommandContext&, HostKeyValueArgs a) {
            return change([a = std::move(a)](Basket& b) { b.set_host_var(a.host_id, a.key, a.value); });
        }));
    d.add(make_command(
        "basket_remove_host_var", decode_fields(field("hostId", &HostKeyArgs::host_id), field("key", &HostKeyArgs::key)),
        [](CommandContext&, HostKeyArgs a) {
            return change([a = std::move(a)](Basket& b) { b.remove_host_var(a.host_id, a.key); });
        }));
    d.add(make_command("template_list", no_args, template_list));
}

}  // namespace quorl::app
