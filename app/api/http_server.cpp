/*
 * Accepts loopback TCP connections and answers HTTP requests from a route table, one coroutine per
 * connection. accept_loop registers each socket in a shared table and spawns serve_connection,
 * which reads a header, lets handle check and route the request, and passes the result to
 * write_response until one side ends the connection. Impl is held by the server object, the accept
 * loop and each connection; its mutex guards the connection table, the idle marks and the stopped
 * flag. bind must come before start, and stop closes the acceptor and the open streams by posting
 * to their executors.
 */
#include "api/http_server.hpp"

#include "api/peer_uid.hpp"
#include "api/stream_block.hpp"

#include <quorl/base/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <cstring>

namespace quorl::app::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
Response body_response(http::status status, const char* content_type, std::string body) {
    Response r;
    r.status = status;
    // Content-Length is left out here; write_response adds it from the body's size.
    r.headers.emplace_back("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}
}  // namespace

Response text_response(http::status status, std::string text) {
    return body_response(status, "text/plain; charset=utf-8", std::move(text));
}

Response json_response(http::status status, std::string json_text) {
    return body_response(status, "application/json", std::move(json_text));
}

// ---- pure helpers ---------------------------------------------------------------

namespace {

// Folds ASCII letters only, independent of the locale, which is enough for host names and media
// types; other bytes pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Returns a view into the argument, so the result must not outlive the text it was cut from.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The port is part of the comparison. With port 5123, "LocalHost:5123" passes after folding, while
// "localhost", "localhost:80" and "[::1]:5123" do not. An empty host never matches.
bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string h = lower(trim_spaces(host));
    const std::string p = ":" + std::to_string(port);
    return h == "127.0.0.1" + p || h == "localhost" + p;
}

bool is_json_content_type(std::string_view value) {
    // Parameters are cut off first, so "application/json; charset=utf-8" is compared as
    // "application/json". Without a semicolon find gives npos and substr keeps the whole value.
    const std::string type = lower(trim_spaces(value.substr(0, value.find(';'))));
    if (type == "application/json") return true;
    // "application/" has 12 characters and "+json" 5, so a size above 17 demands at least one
    // character between them: "application/a+json" (18) passes, "application/+json" (17) does not.
    return type.rfind("application/", 0) == 0 && type.size() > 17 && type.compare(type.size() - 5, 5, "+json") == 0;
}

// ---- router ---------------------------------------------------------------------

namespace {

// Walks pattern and path one segment at a time, with pp and sp at the start of the current
// segments. "/a/{id}" against "/a/7" compares "a" with "a", then captures "7". The path is still
// percent-encoded, so "%2F" inside a segment does not split it and literals match only their plain
// spelling. On false, caps may already hold some captures, so callers pass a fresh vector and drop
// it.
bool match_pattern(std::string_view pattern, std::string_view path, std::vector<std::string>& caps) {
    if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
    std::size_t pp = 1, sp = 1;
    for (;;) {
        const auto pe = pattern.find('/', pp);
        const auto pseg = pattern.substr(pp, pe == std::string_view::npos ? std::string_view::npos : pe - pp);
        // A "{*" segment takes all that is left, slashes included: "/f/{*p}" captures "a/b" from
        // "/f/a/b" and refuses "/f/". Anything after it in the pattern is not looked at, hence it
        // must come last.
        if (pseg.substr(0, 2) == "{*") {
            const auto rest = path.substr(sp);
            if (rest.empty()) return false;
            caps.emplace_back(rest);
            return true;
        }
        const auto se = path.find('/', sp);
        const auto sseg = path.substr(sp, se == std::string_view::npos ? std::string_view::npos : se - sp);
        if (!pseg.empty() && pseg.front() == '{') {
            if (sseg.empty()) return false;
            caps.emplace_back(sseg);
        } else if (pseg != sseg) {
            return false;
        }
        // Both sides must run out of segments together, so a trailing slash counts: "/a" does not
        // match "/a/".
        if (pe == std::string_view::npos) return se == std::string_view::npos;
        if (se == std::string_view::npos) return false;
        pp = pe + 1;
        sp = se + 1;
    }
}

}  // namespace

// The merged routes go behind the present ones, so on a tie of method and path the routes already
// here win.
void Router::merge(Router other) {
    for (auto& r : other.routes_) routes_.push_back(std::move(r));
}

// The first route that fits both path and method is chosen, but the scan goes on to collect the
// methods of the other routes that fit the path, for the Allow header. The returned route points
// into routes_, so adding routes would invalidate it.
Router::Match Router::match(http::verb method, std::string_view path) const {
    Match m;
    for (const auto& route : routes_) {
        std::vector<std::string> caps;
        if (!match_pattern(route.pattern, path, caps)) continue;
        m.allowed.push_back(route.method);
        if (route.method == method && !m.route) {
            m.route = &route;
            m.raw = std::move(caps);
        }
    }
    return m;
}

// ---- server ---------------------------------------------------------------------

struct HttpServer::Impl {
    Impl(asio::any_io_executor e, Router r, ServerOptions o)
        : ex(e), acceptor(e), router(std::move(r)), options(std::move(o)) {}
    asio::any_io_executor ex;
    tcp::acceptor acceptor;
    Router router;
    ServerOptions options;
    std::uint16_t port = 0;
    // Open connections, so stop() can end them too: an idle keep-alive
    // connection would otherwise keep the routes (and what they hold) alive
    // until its idle timeout or the runtime's end.
    struct Conn {
        std::weak_ptr<beast::tcp_stream> stream;
        std::uint64_t idle_since = 0;  // when it began waiting for a request (a tick of idle_clock); 0: busy
    };
    std::mutex conns_mu;
    bool stopped = false;
    std::uint64_t next_conn = 0;
    std::uint64_t idle_clock = 0;
    // The bound in force, resolved by bind; options.max_connections keeps the configured value,
    // where 0 asks for a derived one.
    std::size_t max_connections = 0;
    std::map<std::uint64_t, Conn> conns;

    // An evicted connection is no longer in the table while its coroutine may still be running, so
    // a missing id is ignored. The clock is incremented before use, so an idle mark is at least 1
    // and cannot be confused with 0 for busy.
    void set_idle(std::uint64_t id, bool idle) {
        std::lock_guard lock(conns_mu);
        auto it = conns.find(id);
        if (it != conns.end()) it->second.idle_since = idle ? ++idle_clock : 0;
    }

    // Closes the connection idle the longest, on its own strand; false when
    // none is idle. It leaves the table at once, so it counts no more.
    bool evict_idle_locked() {
        // The caller must hold conns_mu. The smallest nonzero mark is the oldest: with marks 7, 0
        // and 4 the connection marked 4 goes, and the busy one is passed over.
        auto victim = conns.end();
        for (auto it = conns.begin(); it != conns.end(); ++it) {
            if (it->second.idle_since == 0) continue;
            if (victim == conns.end() || it->second.idle_since < victim->second.idle_since) victim = it;
        }
        if (victim == conns.end()) return false;
        // The table holds weak pointers, so the stream may already be gone; the entry is erased
        // all the same and its place is free.
        auto stream = victim->second.stream.lock();
        conns.erase(victim);
        if (stream) {
            // The executor is taken before the lambda moves the pointer, since the order in which
            // call arguments are evaluated is not fixed.
            auto ex = stream->get_executor();
            asio::post(ex, [stream = std::move(stream)] { stream->close(); });
        }
        return true;
    }
};

namespace {

using Parser = http::request_parser<http::string_body>;

struct Outcome {
    Response response;
    bool keep_alive = false;
};

// A refusal that leaves the request's body unread ends the connection.
Outcome refuse(http::status status, std::string text) { return {text_response(status, std::move(text)), false}; }

// What the request gets; none: drop the connection without an answer.
asio::awaitable<std::optional<Outcome>> handle(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                               const HttpServer::Impl& impl) {
    const auto& opt = impl.options;
    auto& req = parser.get();
    // Two Host lines name two targets; which one a proxy in front used is unknown.
    if (req.count(http::field::host) > 1) {
        co_return refuse(http::status::bad_request, "Bad request: more than one Host header");
    }
    // HTTP/1.1 requires one; an older request without it is simply not ours.
    if (req.version() >= 11 && req.count(http::field::host) == 0) {
        co_return refuse(http::status::bad_request, "Bad request: no Host header");
    }
    // An older request without a Host header reads as an empty value here and gets the 403.
    if (!host_allowed(req[http::field::host], impl.port)) {
        co_return refuse(http::status::forbidden, "Forbidden: this server answers only 127.0.0.1 and localhost");
    }
    if (req.method() == http::verb::options) co_return refuse(http::status::method_not_allowed, "Method not allowed");

    const std::string_view target = req.target();
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const std::string_view query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

    auto m = impl.router.match(req.method(), path);
    // No route for the path gives 404; a path known under other methods gives 405 with those
    // methods listed, as in "Allow: GET, POST".
    if (!m.route) {
        if (m.allowed.empty()) co_return refuse(http::status::not_found, "Not found");
        Outcome out = refuse(http::status::method_not_allowed, "Method not allowed");
        std::string allow;
        for (auto v : m.allowed) allow += (allow.empty() ? "" : ", ") + std::string(http::to_string(v));
        out.response.headers.emplace_back("Allow", allow);
        co_return out;
    }
    const Route& route = *m.route;

    Request request;
    request.method = req.method();
    // Decoding follows matching, so a capture "a%2Fb" becomes "a/b" without having changed which
    // route was found.
    for (const auto& raw : m.raw) {
        auto decoded = percent_decode(raw);
        if (!decoded) co_return refuse(http::status::bad_request, "Invalid URL: malformed percent-encoding in the path");
        if (route.text_captures && !quorl::is_utf8(*decoded)) {
            co_return refuse(http::status::bad_request, "Invalid URL: the path is not UTF-8 text");
        }
        request.captures.push_back(std::move(*decoded));
    }
    if (!route.query_key.empty()) {
        auto pairs = parse_form(query);
        if (!pairs) co_return refuse(http::status::bad_request, "Failed to deserialize query string: malformed percent-encoding");
        // Keys other than the route's own are skipped, but malformed encoding anywhere in the
        // query already failed the request above. A second occurrence of the key is refused
        // instead of letting one value win silently.
        for (auto& [k, v] : *pairs) {
            if (k != route.query_key) continue;
            if (request.query) {
                co_return refuse(http::status::bad_request,
                                 "Failed to deserialize query string: duplicate field `" + route.query_key + "`");
            }
            if (!quorl::is_utf8(v)) co_return refuse(http::status::bad_request, "Failed to deserialize query string: not UTF-8");
            request.query = std::move(v);
        }
    }
    // A missing Content-Type reads as empty and is refused as well. This comes before the body is
    // read, so a wrong type costs no transfer.
    if (route.json_body && !is_json_content_type(req[http::field::content_type])) {
        co_return refuse(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    }
    if (!parser.is_done()) {
        auto declared = parser.content_length();
        // A declared length over the limit is refused before any of the body is read. A chunked
        // body declares none, so the parser's own limit stops it during the read.
        if (declared && *declared > opt.body_limit) co_return refuse(http::status::payload_too_large, "Payload too large");
        parser.body_limit(opt.body_limit);
        stream.expires_after(opt.idle_timeout);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) co_return refuse(http::status::payload_too_large, "Payload too large");
        // A timeout, a closed connection or a broken body ends here without an answer.
        if (ec) co_return std::nullopt;
    }
    const bool keep_alive = req.keep_alive();
    // The pointer refers to the header inside the caller's parser, which lives until the response
    // has been written. The body is moved out, so the parser's copy must not be used afterwards.
    request.headers = &req.base();
    request.body = std::move(req.body());
    // g++ 12 destroys by-value arguments inside a co_await expression twice:
    // every awaitable is made first and awaited by name.
    auto run = route.handler(std::move(request));
    Response response = co_await std::move(run);
    co_return Outcome{std::move(response), keep_alive};
}

// One block of a streamed body: its length, or -1 when the source failed.
asio::awaitable<std::int64_t> read_block(BodySource& source, std::span<std::uint8_t> buf) {
    auto reading = source.read(buf);
    auto n = co_await std::move(reading);
    co_return n ? static_cast<std::int64_t>(*n) : -1;
}

// Reports failure as false for the same reason as read_block: an exception would make the &&
// operator cancel the other half.
asio::awaitable<bool> write_block(beast::tcp_stream& stream, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& r, bool keep_alive,
                                     const ServerOptions& opt) {
    boost::system::error_code ec;
    stream.expires_after(opt.idle_timeout);
    if (!r.stream) {
        http::response<http::string_body> res{r.status, 11};
        // insert keeps repeated names as separate lines, where set would replace the earlier one.
        for (auto& [k, v] : r.headers) res.insert(k, v);
        // A Content-Length supplied by the handler is kept as it is.
        if (res.find(http::field::content_length) == res.end()) res.content_length(r.body.size());
        res.keep_alive(keep_alive);
        res.body() = std::move(r.body);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    // Only the header is serialized here, with an empty body type; the bytes follow as raw writes,
    // framed by the handler's own Content-Length.
    http::response<http::empty_body> res{r.status, 11};
    for (auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // One block per response, in two halves: the next half is read while
    // the current one is written. Freed when the response ends.
    const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(opt.stream_block, r.stream_length));
    // With the default 1 MiB block and a stream of 1,200,000 bytes, each half is 524,288 bytes and
    // full reads yield 524,288, 524,288 and 151,424. For an odd block the middle byte stays
    // unused, as the second half is counted from the end.
    const std::size_t half = block > 1 ? block / 2 : block;
    StreamBlock memory(block);
    std::span<std::uint8_t> cur(memory.data(), half), next(memory.data() + (block - half), half);
    std::uint64_t left = r.stream_length;
    auto first = read_block(*r.stream, cur);
    std::int64_t n = co_await std::move(first);
    for (;;) {
        // The headers are out: a short or failed read can only abort.
        if (n <= 0) co_return false;
        left -= static_cast<std::uint64_t>(n);
        // The deadline restarts for each block, so a long transfer may exceed idle_timeout in
        // total as long as each write finishes within it.
        stream.expires_after(opt.idle_timeout);
        auto writing = write_block(stream, cur.first(static_cast<std::size_t>(n)));
        if (left == 0) {
            const bool ok = co_await std::move(writing);
            co_return ok;
        }
        // The read is capped at what is still owed, so the source cannot push the body past the
        // announced length and left cannot wrap below zero.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(half, left));
        auto reading = read_block(*r.stream, next.first(want));
        // Both operations must finish before the swap: the write still uses cur and the read fills
        // next. Since neither throws for an ordinary failure, a failed write is noticed only after
        // the read has ended.
        auto both = std::move(writing) && std::move(reading);
        auto [ok, got] = co_await std::move(both);
        if (!ok) co_return false;
        n = got;
        std::swap(cur, next);
    }
    co_return true;
}

// Without a configured uid each peer passes. With one, an endpoint that cannot be read or a uid
// that cannot be found counts as a refusal.
bool peer_allowed(tcp::socket& sock, const ServerOptions& opt) {
    if (!opt.peer_uid) return true;
    boost::system::error_code e1, e2;
    const auto local = sock.local_endpoint(e1);
    const auto remote = sock.remote_endpoint(e2);
    if (e1 || e2) return false;
    const auto uid = tcp_peer_uid(local, remote);
    return uid && *uid == *opt.peer_uid;
}

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream_ptr, std::uint64_t conn_id,
                                       std::shared_ptr<HttpServer::Impl> impl) {
    const auto& opt = impl->options;
    boost::system::error_code ec;
    beast::tcp_stream& stream = *stream_ptr;
    // Removes the table entry on every way out of the coroutine. Ids come from a counter and are
    // not handed out again, so erasing an already evicted id removes nobody else's entry.
    struct Unregister {
        HttpServer::Impl& impl;
        std::uint64_t id;
        ~Unregister() {
            std::lock_guard lock(impl.conns_mu);
            impl.conns.erase(id);
        }
    } unregister{*impl, conn_id};
    if (!peer_allowed(stream.socket(), opt)) {
        stream.close();
        co_return;
    }
    // The buffer outlives each request because a read may take in the start of the next one; the
    // parser is made anew as it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
        // The body limit is applied once the route is known, so a 415 or a
        // refused Host is decided before the size.
        parser.body_limit(boost::none);
        stream.expires_after(opt.idle_timeout);
        // The whole header read counts as idle, so a client that has sent only part of a header
        // can be evicted. Once the header is in, the connection is busy until its response is
        // written.
        impl->set_idle(conn_id, true);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        impl->set_idle(conn_id, false);
        if (ec) {
            std::optional<Response> last;
            if (ec == http::error::header_limit) {
                last = text_response(http::status::request_header_fields_too_large, "Request header fields too large");
            } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                last = text_response(http::status::bad_request, "Bad request");
            }
            if (last) co_await write_response(stream, *last, false, opt);
            break;
        }
        auto out = co_await handle(stream, buffer, parser, *impl);
        if (!out) break;
        const bool written = co_await write_response(stream, out->response, out->keep_alive, opt);
        if (!written || !out->keep_alive) break;
    }
    // The result is ignored, as the peer may have closed already.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
    for (;;) {
        boost::system::error_code ec;
        // Each connection on its own strand: the stream's timer and its I/O
        // complete on one thread at a time.
        tcp::socket sock = co_await impl->acceptor.async_accept(asio::make_strand(impl->ex),
                                                                asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor aborts the pending accept, which ends the loop; other errors are
        // retried after a pause.
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors: an idle connection makes room for a request;
            // otherwise pause instead of spinning.
            bool evicted = false;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                std::lock_guard lock(impl->conns_mu);
                evicted = impl->evict_idle_locked();
            }
            // The evicted stream is closed by a posted task, so even then a short wait lets its
            // descriptor be released before the next accept.
            asio::steady_timer pause(impl->ex, std::chrono::milliseconds(evicted ? 2 : 50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
        std::uint64_t conn_id = 0;
        {
            std::lock_guard lock(impl->conns_mu);
            // At the bound the connection idle the longest goes: an idle
            // keep-alive client must not keep a new request out.
            const bool room = impl->conns.size() < impl->max_connections || impl->evict_idle_locked();
            // The flag is read under the lock that stop() holds while it sets it and collects the
            // streams, so a connection is either refused here or closed there.
            if (impl->stopped || !room) {
                stream->close();
                continue;
            }
            conn_id = impl->next_conn++;
            // A new connection gets an idle mark at once, so it can be evicted even before its
            // coroutine first runs.
            impl->conns.emplace(conn_id, HttpServer::Impl::Conn{stream, ++impl->idle_clock});
        }
        // Taken before the stream pointer is moved into the coroutine's arguments, for it could be
        // empty by then.
        auto conn_ex = stream->get_executor();
        asio::co_spawn(conn_ex, serve_connection(std::move(stream), conn_id, impl), asio::detached);
    }
}

}  // namespace

// The socket is already listening when this returns, so early clients wait in the system's queue
// until start() begins to accept.
quorl::Result<std::shared_ptr<HttpServer>> HttpServer::bind(asio::any_io_executor ex, Router router,
                                                            ServerOptions options) {
    auto impl = std::make_shared<Impl>(ex, std::move(router), std::move(options));
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto fail = [](const boost::system::error_code& e) {
        return quorl::Error(e.category() == boost::system::system_category() ? os_error_text(e.value()) : e.message());
    };
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return fail(ec);
    impl->acceptor.bind(ep, ec);
    if (ec) return fail(ec);
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    // Port 0 was requested, so the real number is known only after binding; host_allowed compares
    // against it.
    const auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return fail(ec);
    impl->port = local.port();
    impl->max_connections = impl->options.max_connections;
    if (impl->max_connections == 0) {
        // The rest of the app needs descriptors too (daemon, files, SSH).
        const std::uint64_t half = quorl::descriptor_limit() / 2;
        impl->max_connections = static_cast<std::size_t>(std::clamp<std::uint64_t>(half, 16, 4096));
    }
    return std::shared_ptr<HttpServer>(new HttpServer(impl, impl->port));
}

// Destroying the object does not end a started server, because the accept loop and the connections
// share Impl; stop() does.
HttpServer::~HttpServer() = default;

void HttpServer::start() { asio::co_spawn(impl_->ex, accept_loop(impl_), asio::detached); }

// Returns before the closes have run, since each is only posted. Busy connections are closed too,
// so a response in progress may be cut off.
void HttpServer::stop() {
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    // Strong references are collected under the lock and used after its release, so a stream
    // cannot vanish before its close is posted.
    std::vector<std::shared_ptr<beast::tcp_stream>> open;
    {
        std::lock_guard lock(impl_->conns_mu);
        impl_->stopped = true;
        for (auto& [id, c] : impl_->conns)
            if (auto s = c.stream.lock()) open.push_back(std::move(s));
    }
    // Each stream is closed on its own strand, where its coroutine runs.
    for (auto& s : open) {
        auto ex = s->get_executor();
        asio::post(ex, [s = std::move(s)] { s->close(); });
    }
}

}  // namespace quorl::app::api
