/*
 * Answers the orchestrator requests from a session registry that the handlers share. Reading and
 * writing both parse the session id, find the entry inside with_entries and let refuse_entry check
 * it against the workspace in the query. A write takes only a decision out of that callback, then
 * sends its bytes to remote_write or to the daemon and waits for the outcome. Failures become
 * plain text answers with a matching status, while listings and output are sent as JSON.
 */
#include "api/orchestrator_routes.hpp"

#include "local/daemon_client.hpp"
#include "registry/orchestrator.hpp"

#include <quorl/protocol/message.hpp>
#include <quorl/protocol/session.hpp>

#include <nlohmann/json.hpp>

namespace quorl::app::api {

namespace asio = boost::asio;
namespace proto = quorl::protocol;
using quorl::protocol::Uuid;

// Works byte for byte, so the length stays the same: "ls\n" becomes 6C 73 0D. A carriage return is
// what a terminal receives for the Enter key.
std::vector<std::uint8_t> terminal_input(std::string_view text) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    for (auto& b : out) {
        if (b == '\n') b = '\r';
    }
    return out;
}

namespace {

Response text(http::status s, std::string t) { return text_response(s, std::move(t)); }

// The entry's workspace against the query's; none when the request may go on.
std::optional<Response> refuse_entry(const SessionEntry* entry, const std::optional<std::string>& workspace) {
    // The null check comes first because the workspace test reads the entry. An unknown session
    // gives 404, a session of another workspace 403, and a request that names no workspace passes
    // for any entry.
    if (!entry) return text(http::status::not_found, "Session not found");
    if (workspace && *workspace != entry->workspace_id) {
        return text(http::status::forbidden, "Session not in this workspace");
    }
    return std::nullopt;
}

// The "text" of a write body: {"text": "..."} or ["..."].
struct BodyText {
    // write_body_text sets exactly one of the two members, so a caller that finds no refusal may
    // dereference the text. An empty string is a valid text.
    std::optional<std::string> text;
    std::optional<Response> refusal;
};

BodyText write_body_text(const std::string& body) {
    BodyText out;
    // Separates two kinds of failure: a body that is not JSON at all gives 400, while one that is
    // JSON but is refused by the strict parser or has the wrong shape gives 422.
    if (!nlohmann::json::accept(body)) {
        out.refusal = text(http::status::bad_request, "Failed to parse the request body as JSON");
        return out;
    }
    auto parsed = quorl::protocol::parse_json_strict(body);
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    if (!parsed) {
        out.refusal = text(http::status::unprocessable_entity, prefix + parsed.error().message());
        return out;
    }
    const auto& j = *parsed;
    if (j.is_object()) {
        auto it = j.find("text");
        if (it == j.end()) {
            out.refusal = text(http::status::unprocessable_entity, prefix + "missing field `text`");
        } else if (!it->is_string()) {
            out.refusal = text(http::status::unprocessable_entity, prefix + "text: invalid type, expected a string");
        } else {
            out.text = it->get<std::string>();
        }
    } else if (j.is_array() && j.size() == 1 && j[0].is_string()) {
        out.text = j[0].get<std::string>();
    } else {
        out.refusal = text(http::status::unprocessable_entity, prefix + "expected an object with the field `text`");
    }
    return out;
}

// The registry pointer and the request are taken by value, so the coroutine's frame owns them for
// as long as it runs.
asio::awaitable<Response> list_sessions(std::shared_ptr<OrchestratorState> registry, Request req) {
    auto list = registry->with_entries([&](const OrchestratorState::Map& map) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& [id, e] : map) {
            // Without a workspace in the query the sessions of every workspace are listed.
            if (req.query && *req.query != e.workspace_id) continue;
            out.push_back({{"id", id.to_string()}, {"name", e.name}, {"host_id", e.host_id}, {"status", e.status}});
        }
        return out;
    });
    // Serialised after with_entries has returned, from the copied values. The replace handler puts
    // U+FFFD in place of invalid UTF-8, where the default handler would throw and lose the whole
    // answer.
    co_return json_response(http::status::ok, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<Response> read_terminal(std::shared_ptr<OrchestratorState> registry, Request req) {
    auto id = Uuid::parse(req.captures.at(0));
    if (!id) co_return text(http::status::bad_request, "Invalid session ID");
    // The answer is built completely inside the callback, since the iterator and the entry belong
    // to the map that with_entries lends out.
    auto answer = registry->with_entries([&](const OrchestratorState::Map& map) -> Response {
        auto it = map.find(*id);
        // A missing entry is passed as null, which refuse_entry always refuses, so the lines below
        // never dereference the end iterator.
        if (auto refusal = refuse_entry(it == map.end() ? nullptr : &it->second, req.query)) return *std::move(refusal);
        nlohmann::ordered_json out{{"session_id", id->to_string()},
                                   {"content", it->second.output.read_last(kReadBytes)}};
        return json_response(http::status::ok, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    co_return answer;
}

asio::awaitable<Response> write_terminal(OrchestratorServices services, Request req) {
    // The body is judged before the id and the registry, so a request with several faults is
    // answered for its body first.
    auto body = write_body_text(req.body);
    if (body.refusal) co_return std::move(*body.refusal);
    auto id = Uuid::parse(req.captures.at(0));
    if (!id) co_return text(http::status::bad_request, "Invalid session ID");
    // Carries the choice of route out of the callback; it is set only when the entry was accepted.
    // An empty host id and "local" both mean the daemon, any other value a remote session.
    bool local = false;
    // No co_await happens in here. The entry may change or go away before the bytes are sent, so
    // success is reported only from the result of the write itself.
    auto refusal = services.registry->with_entries([&](const OrchestratorState::Map& map) -> std::optional<Response> {
        auto it = map.find(*id);
        auto r = refuse_entry(it == map.end() ? nullptr : &it->second, req.query);
        if (!r) local = it->second.host_id.empty() || it->second.host_id == "local";
        return r;
    });
    if (refusal) co_return std::move(*refusal);

    auto bytes = terminal_input(*body.text);
    if (!local) {
        if (!services.remote_write) co_return text(http::status::internal_server_error, "Session not found");
        auto writing = services.remote_write(*id, std::move(bytes));
        auto written = co_await std::move(writing);
        if (!written) co_return text(http::status::internal_server_error, written.error().message());
        co_return text(http::status::ok, "ok");
    }
    if (!services.daemon) co_return text(http::status::internal_server_error, "Daemon connection lost");
    proto::Request request(proto::Request::SessionWrite{*id, std::move(bytes)});
    auto sending = services.daemon->request(std::move(request));
    auto reply = co_await std::move(sending);
    // Two layers can fail: the request as a whole here, or the daemon's own Error reply further
    // down. Both give 500 with their own message.
    if (!reply) co_return text(http::status::internal_server_error, reply.error().message());
    // Only Written is success: a write into an ended session must not look like one.
    if (reply->is<proto::Response::Written>()) co_return text(http::status::ok, "ok");
    if (auto* err = reply->get_if<proto::Response::Error>()) {
        co_return text(http::status::internal_server_error, err->error.display());
    }
    // Reached by a reply that is neither Written nor Error.
    co_return text(http::status::internal_server_error, "Unexpected response");
}

}  // namespace

Router orchestrator_router(OrchestratorServices services) {
    Router router;
    auto registry = services.registry;
    // These lambdas only forward to coroutines that take their arguments by value, so a running
    // handler does not depend on the lambda's captures. The "workspace" key is what fills
    // req.query.
    router.add(Route{http::verb::get, "/orchestrator/sessions", "workspace", false, true,
                     [registry](Request req) { return list_sessions(registry, std::move(req)); }});
    router.add(Route{http::verb::get, "/orchestrator/read/{session_id}", "workspace", false, true,
                     [registry](Request req) { return read_terminal(registry, std::move(req)); }});
    router.add(Route{http::verb::post, "/orchestrator/write/{session_id}", "workspace", true, true,
                     [services](Request req) { return write_terminal(services, std::move(req)); }});
    return router;
}

}  // namespace quorl::app::api
