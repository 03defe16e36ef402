/*
 * Routes front-end calls to their handlers and turns whatever happens into one reply. A call is
 * looked up by name, its arguments are decoded through ArgReader, and thrown errors become
 * rejection texts. Calls with a page pass through a queue kept per page label, which fixes the
 * order in which they start; calls without a page are spawned directly. Only that queue is guarded
 * by the mutex. The table of rows has no lock, so rows must be added before calls arrive.
 */
#include "core/dispatcher.hpp"

#include <quorl/base/text.hpp>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace quorl::app {

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return describe_bool(v.get<bool>());
    // Dumping adds the quotes and escapes, so the text abc is named as string "abc".
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::number_integer: return describe_integer(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return describe_integer(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

namespace {
[[noreturn]] void invalid_type(const nlohmann::json& v, std::string_view expected) {
    throw std::runtime_error(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}
[[noreturn]] void invalid_value(const nlohmann::json& v, std::string_view expected) {
    throw std::runtime_error(fmt::format("invalid value: {}, expected {}", describe_json_value(v), expected));
}
}  // namespace

std::string ArgTraits<std::string>::decode(const nlohmann::json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

bool ArgTraits<bool>::decode(const nlohmann::json& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

double ArgTraits<double>::decode(const nlohmann::json& v) {
    // Whole numbers pass too: 7 decodes to 7.0.
    if (!v.is_number()) invalid_type(v, "f64");
    return v.get<double>();
}

nlohmann::json bytes_result(std::string_view bytes) {
    return nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

nlohmann::json bytes_result(std::vector<std::uint8_t> bytes) { return nlohmann::json::binary(std::move(bytes)); }

nlohmann::json ordered_result(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 is replaced instead of throwing. The finished text travels as binary because a
    // plain json object would sort the keys.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

bool is_json_text(const nlohmann::json& result) {
    // Raw bytes carry no subtype, which is what tells them from JSON text.
    return result.is_binary() && result.get_binary().has_subtype() &&
           result.get_binary().subtype() == kJsonTextSubtype;
}

nlohmann::ordered_json result_value(const nlohmann::json& result) {
    // JSON text is itself a binary value, so it must be recognised before the general binary case,
    // which would return its characters as numbers.
    if (is_json_text(result)) {
        const auto& b = result.get_binary();
        return nlohmann::ordered_json::parse(b.begin(), b.end());
    }
    if (result.is_binary()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (auto byte : result.get_binary()) out.push_back(byte);
        return out;
    }
    return nlohmann::ordered_json(result);
}

Bytes ArgTraits<Bytes>::decode(const nlohmann::json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One bad element fails the whole argument: in [1, 256] the 256 is refused as an invalid
        // value for u8.
        out.push_back(static_cast<std::uint8_t>(detail::decode_unsigned(e, 255, "u8")));
    }
    return out;
}

namespace detail {

std::int64_t decode_signed(const nlohmann::json& v, std::int64_t lo, std::int64_t hi, const char* name) {
    // Unsigned is tested first because is_number_integer is true for both kinds, and a large
    // unsigned value read as signed would turn negative. For i32, 3000000000 exceeds 2147483647
    // and is refused here.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) invalid_value(v, name);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < lo || i > hi) invalid_value(v, name);
        return i;
    }
    invalid_type(v, name);
}

std::uint64_t decode_unsigned(const nlohmann::json& v, std::uint64_t hi, const char* name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > hi) invalid_value(v, name);
        return u;
    }
    // Parsed JSON stores non-negative integers as unsigned, but values built in C++ may be signed.
    // So a signed 5 is accepted and -1 is refused. The sign is checked before the cast, which
    // would make -1 a huge number.
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || static_cast<std::uint64_t>(i) > hi) invalid_value(v, name);
        return static_cast<std::uint64_t>(i);
    }
    // Reached by floats as well, so 7.0 is refused although it is whole.
    invalid_type(v, name);
}

}  // namespace detail

// Keeps pointers to the arguments and the page, so both must outlive the reader.
ArgReader::ArgReader(std::string_view command, const nlohmann::json* args, Page* page)
    : command_(command), args_(args), page_(page) {}

ArgReader ArgReader::describing(std::string_view command) {
    ArgReader r;
    r.command_ = std::string(command);
    r.describing_ = true;
    return r;
}

std::string ArgReader::invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const nlohmann::json& ArgReader::lookup(std::string_view key, bool required) {
    // Static, because the function returns a reference that must stay valid after it returns.
    static const nlohmann::json null_value;
    // A raw bytes body has no keys at all, so even an optional argument is refused here.
    if (args_ == nullptr) {
        throw ArgError(invalid_args_text(
            key, command_,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
    }
    if (args_->is_object()) {
        auto it = args_->find(key);
        // A key that is present with null is returned as it is; for a required string the decoder
        // then reports the type null.
        if (it != args_->end()) return *it;
    }
    if (required) {
        throw ArgError(
            invalid_args_text(key, command_, fmt::format("command {} missing required key {}", command_, key)));
    }
    return null_value;
}

std::shared_ptr<ChannelSink> ArgReader::channel(std::string_view key) {
    if (describing_) {
        specs_.push_back({std::string(key), "channel", true});
        return nullptr;
    }
    const nlohmann::json& v = lookup(key, true);
    if (!v.is_string()) {
        throw ArgError(invalid_args_text(key, command_,
                                         fmt::format("invalid type: {}, expected a channel id", describe_json_value(v))));
    }
    // Checked after the id's type, so a malformed id is reported first even when there is no page.
    if (page_ == nullptr) throw ArgError("Channels need a calling page");
    auto sink = page_->channel(v);
    if (!sink) throw ArgError(sink.error().message());
    return std::move(sink).value();
}

Dispatcher::Dispatcher(asio::any_io_executor command_executor) : executor_(std::move(command_executor)) {}

void Dispatcher::add(CommandRow row) {
    // Copied because row is moved away on the next line, while the key and the error text still
    // need the name.
    std::string name = row.name;
    if (!rows_.emplace(name, std::move(row)).second) {
        throw std::logic_error("command registered twice: " + name);
    }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& [name, row] : rows_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

asio::awaitable<CommandOutcome> Dispatcher::run_call(const CommandRow& row, IncomingCall call) {
    // The shell is read once per call; one set later is seen only by later calls.
    CommandContext ctx{shell_.load(), call.page, executor_};
    ArgReader reader(row.name, call.args ? &*call.args : nullptr, call.page.get());
    try {
        // The context and the reader are passed by reference and live in this coroutine's frame
        // until the handler ends. Decoding runs inside the awaited coroutine, so a bad argument is
        // thrown here and caught below.
        co_return co_await row.run(ctx, reader);
    } catch (const ArgError& e) {
        co_return quorl::Error(e.text());
    } catch (const quorl::Error& e) {
        co_return quorl::Error(e.message());
    } catch (const std::exception& e) {
        co_return quorl::Error(e.what());
    }
}

namespace {
asio::awaitable<void> reply_with(asio::awaitable<CommandOutcome> call, ReplyFn reply) {
    std::optional<CommandOutcome> outcome;
    try {
        outcome.emplace(co_await std::move(call));
    } catch (const std::exception& e) {
        outcome.emplace(quorl::Error(e.what()));
    }
    // Outside the try, so an exception thrown by reply cannot lead to a second reply.
    reply(std::move(*outcome));
}
}  // namespace

bool Dispatcher::dispatch(IncomingCall call, ReplyFn reply) {
    const CommandRow* row = find(call.command);
    if (row == nullptr) return false;
    if (!call.page) {
        asio::co_spawn(executor_, reply_with(run_call(*row, std::move(call)), std::move(reply)), asio::detached);
        return true;
    }
    // Spawned on two threads of the pool, two calls could start in either
    // order: one task per page starts them in turn instead.
    std::string page = call.page->label();
    // Moves its captures out when run, so each of these may be run only once.
    auto start = [this, row, call = std::move(call), reply = std::move(reply)]() mutable {
        asio::co_spawn(executor_, reply_with(run_call(*row, std::move(call)), std::move(reply)), asio::detached);
    };
    // Queueing and testing the flag happen under one lock. If three calls arrive together, the
    // first posts the starter task and the other two only join the queue.
    std::lock_guard lock(order_mu_);
    auto& calls = page_calls_[page];
    calls.waiting.push_back(std::move(start));
    if (!calls.starting) {
        calls.starting = true;
        asio::post(executor_, [this, page = std::move(page)]() mutable { start_page_calls(this, std::move(page)); });
    }
    return true;
}

// On a thread of the runtime, so each co_spawn runs its call at once, up to
// the call's first wait, before the next one is taken.
void Dispatcher::start_page_calls(Dispatcher* self, std::string page) {
    for (;;) {
        std::function<void()> start;
        {
            std::lock_guard lock(self->order_mu_);
            // The entry is there: dispatch creates it before posting this task, and only this task
            // erases it.
            auto it = self->page_calls_.find(page);
            if (it->second.waiting.empty()) {
                // Erased under the same lock that found the queue empty, so a call arriving
                // afterwards makes a new entry and posts a new task, and none is left waiting.
                self->page_calls_.erase(it);
                return;
            }
            start = std::move(it->second.waiting.front());
            it->second.waiting.pop_front();
        }
        // Runs without the lock, because the handler's first part executes here; a handler that
        // dispatches another call would otherwise block on the mutex.
        start();
    }
}

asio::awaitable<CommandOutcome> Dispatcher::invoke_owned(std::string name, nlohmann::json args,
                                                   std::shared_ptr<Page> page) {
    const CommandRow* row = find(name);
    if (row == nullptr) co_return quorl::Error(not_found_text(name));
    // A named call: g++ 12 destroys brace-initialised temporaries inside co_await twice.
    IncomingCall call{std::move(name), std::move(args), std::move(page)};
    // Goes straight to run_call, so calls made this way do not take part in the page's start
    // order.
    co_return co_await run_call(*row, std::move(call));
}

}  // namespace quorl::app
