// Positional MessagePack forms of every message and record.
#include <array>

#include "codec.hpp"
#include "quorl/protocol/event.hpp"
#include "quorl/protocol/message.hpp"
#include "quorl/protocol/session.hpp"

namespace quorl::protocol {

using msgpack::Writer;

namespace {

// Indexed by the position of each alternative in Request::Variant, so reordering either list alone
// makes variant_name() put a wrong name on the wire. The asserts below compare counts and cannot
// catch a swap.
constexpr std::array<std::string_view, 13> kRequestNames{
    "SessionCreate", "SessionList",   "SessionAttach",  "SessionDetach", "SessionWrite", "SessionResize",
    "SessionKill",   "SessionRename", "SessionHistory", "Ping",          "DaemonStatus", "Auth",
    "SessionAttachTerminal"};
// The same index rule holds for responses. SessionList and DaemonStatus stand in both tables, so a
// name alone does not tell a request from a response; the kind byte of the frame does.
constexpr std::array<std::string_view, 13> kResponseNames{
    "SessionCreated", "SessionList",    "SessionAttached", "SessionDetached", "Written",      "Resized", "SessionKilled",
    "SessionRenamed", "HistoryChunk",   "Pong",            "DaemonStatus",    "AuthOk",       "Error"};
constexpr std::array<std::string_view, 4> kEventNames{"Output", "SessionExited", "SessionActivity",
                                                     "SessionDetached"};
// One wire name per alternative, in wire order.
static_assert(kRequestNames.size() == std::variant_size_v<Request::Variant>);
static_assert(kResponseNames.size() == std::variant_size_v<Response::Variant>);
static_assert(kEventNames.size() == std::variant_size_v<Event::Variant>);

// Sent as bin, not as text: for the 16 bytes of a UUID that is marker 0xc4, length 0x10 and the
// raw bytes, 18 in all.
void write_uuid(Writer& w, const Uuid& id) { w.bin(id.bytes()); }

// A variant without fields is still an array, of one element: Ping becomes 0x91, 0xa4 and its four
// letters.
void write_name_only(Writer& w, std::string_view name) {
    w.array_header(1);
    w.str(name);
}

// Nil holds the place of an absent value, since a positional form cannot leave a slot out. An
// empty string is written as 0xa0 and so stays distinct from an absent one.
void write_opt_str(Writer& w, const std::optional<std::string>& s) {
    if (s) w.str(*s);
    else w.nil();
}

// Joins a set of lambdas into one object with all their call operators, so that std::visit picks
// the body by the type of the alternative held.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Lets overloaded{...} deduce its bases from the lambdas, whose types have no name to write out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

namespace detail {

std::span<const std::string_view> request_names() { return kRequestNames; }
std::span<const std::string_view> response_names() { return kResponseNames; }
std::span<const std::string_view> event_names() { return kEventNames; }

// Throws EncodeFailure instead of returning an error, which lets it stop an encoding from deep
// inside a visitor. Part of the message may be written by then, so a function that reaches this
// one has to catch the exception and drop its buffer, as encode_request does.
void write_path(Writer& w, const std::optional<std::filesystem::path>& p) {
    if (!p) return w.nil();
    const std::string& s = p->native();
    // A POSIX path may hold nearly any byte, while a MessagePack str stands for UTF-8 text, so a
    // path with a byte such as 0xff is refused rather than altered.
    if (!is_utf8(s)) throw EncodeFailure{};
    w.str(s);
}

// An array in both cases with the tag first: ["Shell"] or ["Agent", template]. A null
// agent_template() is what selects the shell form. kind_from in json.cpp accepts the same array
// shape.
void write_kind(Writer& w, const SessionKind& kind) {
    if (auto* a = kind.agent_template()) {
        w.array_header(2);
        w.str("Agent");
        w.str(*a);
    } else {
        w.array_header(1);
        w.str("Shell");
    }
}

// Writes twelve values and no header, so that the caller can place them in its own array: 13
// elements with a variant name in front, 12 for a bare record. A field added here changes those
// counts, and the position of each value has to stay in step with kInfoFields in json.cpp.
void write_session_info_fields(Writer& w, const SessionInfo& s) {
    write_uuid(w, s.id);
    w.str(s.name);
    w.str(s.host_id);
    w.str(s.shell);
    write_path(w, s.cwd);
    w.str(wire_name(s.status));
    write_kind(w, s.kind);
    w.str(s.created_at.to_rfc3339());
    w.str(s.last_activity.to_rfc3339());
    // Without the nil, exit_code and tags would each move one place forward.
    if (s.pid) w.uint(*s.pid);
    else w.nil();
    // Signed, because an exit code may be negative. An exit code of 0 is written as 0, while nil
    // means that there is none.
    if (s.exit_code) w.sint(*s.exit_code);
    else w.nil();
    w.array_header(static_cast<std::uint32_t>(s.tags.size()));
    for (const auto& t : s.tags) w.str(t);
}

// Seven values, for which encode_request opens an array of eight with the name. The whole env map
// counts as one of them.
void write_session_create_fields(Writer& w, const SessionCreate& c) {
    write_opt_str(w, c.name);
    write_opt_str(w, c.shell);
    write_path(w, c.cwd);
    // The header counts pairs, not strings: two variables announce 2 and are followed by four
    // strings.
    w.map_header(static_cast<std::uint32_t>(c.env.size()));
    for (const auto& [k, v] : c.env) {
        w.str(k);
        w.str(v);
    }
    write_kind(w, c.kind);
    w.uint(c.cols);
    w.uint(c.rows);
}

}  // namespace detail

std::string_view Request::variant_name() const noexcept { return kRequestNames[value.index()]; }
std::string_view Response::variant_name() const noexcept { return kResponseNames[value.index()]; }
std::string_view Event::variant_name() const noexcept { return kEventNames[value.index()]; }

// Each branch writes an array header that counts the name plus the fields, then exactly that many
// values; if the two disagree, a reader takes the bytes that follow for something else. Only
// SessionCreate can fail with EncodeFailure, as it is the one branch that reaches write_path.
Result<std::vector<std::uint8_t>> encode_request(const Request& request) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    const auto name = request.variant_name();
    try {
        std::visit(
            overloaded{
                [&](const Request::SessionCreate& r) {
                    w.array_header(8);
                    w.str(name);
                    detail::write_session_create_fields(w, r.params);
                },
                // Both attaches carry the same two fields.
                [&]<class Attach>(const Attach& r)
                    requires std::is_same_v<Attach, Request::SessionAttach> ||
                             std::is_same_v<Attach, Request::SessionAttachTerminal>
                {
                    w.array_header(3);
                    w.str(name);
                    write_uuid(w, r.session_id);
                    w.uint(r.history_bytes);
                },
                [&](const Request::SessionDetach& r) {
                    w.array_header(2);
                    w.str(name);
                    write_uuid(w, r.session_id);
                },
                [&](const Request::SessionWrite& r) {
                    // byte_array spends two bytes on each value from 128 up, so room for the worst
                    // case is taken at once: 1000 data bytes reserve 2032.
                    out.reserve(32 + 2 * r.data.size());
                    w.array_header(3);
                    w.str(name);
                    write_uuid(w, r.session_id);
                    w.byte_array(r.data);
                },
                [&](const Request::SessionResize& r) {
                    w.array_header(4);
                    w.str(name);
                    write_uuid(w, r.session_id);
                    w.uint(r.cols);
                    w.uint(r.rows);
                },
                [&](const Request::SessionKill& r) {
                    w.array_header(3);
                    w.str(name);
                    write_uuid(w, r.session_id);
                    // Nil keeps "no signal given" apart from a signal number of 0.
                    if (r.signal) w.sint(*r.signal);
                    else w.nil();
                },
                [&](const Request::SessionRename& r) {
                    w.array_header(3);
                    w.str(name);
                    write_uuid(w, r.session_id);
                    w.str(r.name);
                },
                [&](const Request::SessionHistory& r) {
                    w.array_header(4);
                    w.str(name);
                    write_uuid(w, r.session_id);
                    w.uint(r.offset);
                    w.uint(r.length);
                },
                [&](const Request::Auth& r) {
                    w.array_header(2);
                    w.str(name);
                    // The token text goes into the buffer as it is, so whoever holds the encoded
                    // request can read the token.
                    w.str(r.token.reveal());
                },
                // Variants without fields, each named: a new variant fails to compile here.
                [&](const Request::SessionList&) { write_name_only(w, name); },
                [&](const Request::Ping&) { write_name_only(w, name); },
                [&](const Request::DaemonStatus&) { write_name_only(w, name); },
            },
            request.value);
    } catch (const detail::EncodeFailure&) {
        // The partly written buffer is abandoned here; the caller gets the message alone.
        return Error(std::string(kInvalidPathUtf8));
    }
    return out;
}

// Works like encode_request. SessionCreated and SessionList carry paths and can fail, and a single
// path that is not UTF-8 fails the entire list.
Result<std::vector<std::uint8_t>> encode_response(const Response& response) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    const auto name = response.variant_name();
    try {
        std::visit(overloaded{
                       [&](const Response::SessionCreated& r) {
                           // The name and the twelve record values lie side by side in one array,
                           // whereas SessionList gives each record an array of its own.
                           w.array_header(13);
                           w.str(name);
                           detail::write_session_info_fields(w, r.info);
                       },
                       [&](const Response::SessionList& r) {
                           w.array_header(2);
                           w.str(name);
                           // An empty list is written as an empty array, 0x90, not as nil.
                           w.array_header(static_cast<std::uint32_t>(r.sessions.size()));
                           for (const auto& s : r.sessions) {
                               w.array_header(12);
                               detail::write_session_info_fields(w, s);
                           }
                       },
                       [&](const Response::SessionAttached& r) {
                           w.array_header(2);
                           w.str(name);
                           write_uuid(w, r.session_id);
                       },
                       [&](const Response::Written& r) {
                           w.array_header(2);
                           w.str(name);
                           w.uint(r.bytes);
                       },
                       [&](const Response::HistoryChunk& r) {
                           out.reserve(32 + 2 * r.data.size());
                           w.array_header(4);
                           w.str(name);
                           w.byte_array(r.data);
                           w.uint(r.offset);
                           w.uint(r.total);
                       },
                       [&](const Response::Pong& r) {
                           w.array_header(3);
                           w.str(name);
                           w.uint(r.uptime_secs);
                           w.uint(r.session_count);
                       },
                       [&](const Response::DaemonStatus& r) {
                           w.array_header(5);
                           w.str(name);
                           w.str(r.version);
                           w.uint(r.uptime_secs);
                           w.uint(r.session_count);
                           w.uint(r.pid);
                       },
                       [&](const Response::Error& r) {
                           // The one response sent as a map: {"type": "Error", "SessionNotFound":
                           // ["abc"]} for a missing session abc. The error kind serves as the
                           // second key, and its text sits in an array of one. Neither the field
                           // name nor the display prefix is sent.
                           w.map_header(2);
                           w.str("type");
                           w.str("Error");
                           w.str(r.error.variant_name());
                           w.array_header(1);
                           w.str(r.error.text());
                       },
                       [&](const Response::SessionDetached&) { write_name_only(w, name); },
                       [&](const Response::Resized&) { write_name_only(w, name); },
                       [&](const Response::SessionKilled&) { write_name_only(w, name); },
                       [&](const Response::SessionRenamed&) { write_name_only(w, name); },
                       [&](const Response::AuthOk&) { write_name_only(w, name); },
                   },
                   response.value);
    } catch (const detail::EncodeFailure&) {
        return Error(std::string(kInvalidPathUtf8));
    }
    return out;
}

// Appends to out and leaves what it holds in place, so a caller can put other bytes in front. It
// returns no Result because none of the branches calls write_path, the source of EncodeFailure.
void encode_event_into(const Event& event, std::vector<std::uint8_t>& out) {
    Writer w(out);
    const auto name = event.variant_name();
    std::visit(overloaded{
                   [&](const Event::Output& e) {
                       // reserve takes a total capacity, so the bytes already present must be
                       // counted: with 9 there and 100 data bytes it asks for 241.
                       out.reserve(out.size() + 32 + 2 * e.data.size());
                       w.array_header(3);
                       w.str(name);
                       write_uuid(w, e.session_id);
                       w.byte_array(e.data);
                   },
                   [&](const Event::SessionExited& e) {
                       w.array_header(3);
                       w.str(name);
                       write_uuid(w, e.session_id);
                       w.sint(e.exit_code);
                   },
                   [&](const Event::SessionActivity& e) {
                       w.array_header(4);
                       w.str(name);
                       write_uuid(w, e.session_id);
                       // Written by write_opt_str, not write_path, so this cwd is not checked for
                       // UTF-8 here.
                       write_opt_str(w, e.cwd);
                       write_opt_str(w, e.title);
                   },
                   [&](const Event::SessionDetached& e) {
                       w.array_header(2);
                       w.str(name);
                       write_uuid(w, e.session_id);
                   },
               },
               event.value);
}

std::vector<std::uint8_t> encode_event(const Event& event) {
    std::vector<std::uint8_t> out;
    encode_event_into(event, out);
    return out;
}

// The same record that SessionList nests, on its own and without a variant name.
Result<std::vector<std::uint8_t>> encode_session_info(const SessionInfo& info) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    try {
        w.array_header(12);
        detail::write_session_info_fields(w, info);
    } catch (const detail::EncodeFailure&) {
        return Error(std::string(kInvalidPathUtf8));
    }
    return out;
}

// Needs no Result, since write_kind writes no path.
std::vector<std::uint8_t> encode_session_kind(const SessionKind& kind) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    detail::write_kind(w, kind);
    return out;
}

}  // namespace quorl::protocol
