#include "app_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "keychain.hpp"
#include "keychain_calls.hpp"

namespace asio = boost::asio;

namespace quorl::app {

std::string default_auth_method() { return "agent"; }


namespace {

// ---- a JSON tree that keeps every member, duplicates included --------------

constexpr std::size_t max_depth = 127;

struct Node {
    enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string s;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

struct DecodeError {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw DecodeError{std::move(message)}; }

// SAX pass: builds the tree without merging keys, so a record can refuse a
// field given twice; also enforces the nesting limit.
class TreeBuilder {
public:
    using json = nlohmann::json;
    Node root;
    std::string error;

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.b = v;
        return put(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        Node n;
        n.kind = Node::Kind::Int;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::Uint;
        n.u = v;
        return put(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        if (!std::isfinite(v)) {
            error = "number out of range";
            return false;
        }
        Node n;
        n.kind = Node::Kind::Float;
        n.d = v;
        return put(std::move(n));
    }
    bool string(json::string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.s = std::move(v);
        return put(std::move(n));
    }
    bool binary(json::binary_t&) {
        error = "unexpected binary value";
        return false;
    }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    Node* place(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            return &root;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(n));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(key_), std::move(n));
        return &parent.members.back().second;
    }
    bool put(Node n) {
        place(std::move(n));
        return true;
    }
    bool open(Node::Kind kind) {
        if (stack_.size() >= max_depth) {
            error = "recursion limit exceeded";
            return false;
        }
        Node n;
        n.kind = kind;
        stack_.push_back(place(std::move(n)));
        return true;
    }

    std::vector<Node*> stack_;
    std::string key_;
};

Node node_from_json(const nlohmann::json& v, std::size_t depth = 1) {
    using T = nlohmann::json::value_t;
    Node n;
    switch (v.type()) {
        case T::null:
        case T::discarded: break;
        case T::boolean:
            n.kind = Node::Kind::Bool;
            n.b = v.get<bool>();
            break;
        case T::number_integer:
            n.kind = Node::Kind::Int;
            n.i = v.get<std::int64_t>();
            break;
        case T::number_unsigned:
            n.kind = Node::Kind::Uint;
            n.u = v.get<std::uint64_t>();
            break;
        case T::number_float:
            n.kind = Node::Kind::Float;
            n.d = v.get<double>();
            if (!std::isfinite(n.d)) fail("number out of range");
            break;
        case T::string:
            n.kind = Node::Kind::String;
            n.s = v.get_ref<const std::string&>();
            break;
        case T::binary: fail("invalid type: byte array, expected a JSON value");
        case T::array:
        case T::object:
            if (depth > max_depth) fail("recursion limit exceeded");
            if (v.is_array()) {
                n.kind = Node::Kind::Array;
                n.items.reserve(v.size());
                for (const auto& e : v) n.items.push_back(node_from_json(e, depth + 1));
            } else {
                n.kind = Node::Kind::Object;
                n.members.reserve(v.size());
                for (const auto& [k, e] : v.items()) n.members.emplace_back(k, node_from_json(e, depth + 1));
            }
            break;
    }
    return n;
}

// ---- value decoders --------------------------------------------------------

std::string format_float(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// How an unexpected value is named in type errors.
std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "unit value";
        case Node::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
        case Node::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
        case Node::Kind::Uint: return "integer `" + std::to_string(n.u) + "`";
        case Node::Kind::Float: return "floating point `" + format_float(n.d) + "`";
        case Node::Kind::String: return "string " + nlohmann::json(n.s).dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

[[noreturn]] void invalid_type(const Node& n, std::string_view expected) {
    fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
}

std::string dec_text(const Node& n) {
    if (n.kind != Node::Kind::String) invalid_type(n, "a string");
    return n.s;
}

bool dec_flag(const Node& n) {
    if (n.kind != Node::Kind::Bool) invalid_type(n, "a boolean");
    return n.b;
}

template <class U>
U dec_unsigned(const Node& n, const char* name) {
    if (n.kind == Node::Kind::Int) {
        if (n.i < 0) fail("invalid value: " + describe(n) + ", expected " + name);
        if (static_cast<std::uint64_t>(n.i) > std::numeric_limits<U>::max())
            fail("invalid value: " + describe(n) + ", expected " + name);
        return static_cast<U>(n.i);
    }
    if (n.kind == Node::Kind::Uint) {
        if (n.u > std::numeric_limits<U>::max()) fail("invalid value: " + describe(n) + ", expected " + name);
        return static_cast<U>(n.u);
    }
    invalid_type(n, name);
}

double dec_number(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Int: return static_cast<double>(n.i);
        case Node::Kind::Uint: return static_cast<double>(n.u);
        case Node::Kind::Float: return n.d;
        default: invalid_type(n, "f64");
    }
}

std::optional<std::string> dec_opt_text(const Node& n) {
    if (n.kind == Node::Kind::Null) return std::nullopt;
    return dec_text(n);
}

template <class T, class F>
std::vector<T> dec_list(const Node& n, F&& element) {
    if (n.kind != Node::Kind::Array) invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const auto& e : n.items) out.push_back(element(e));
    return out;
}

std::map<std::string, std::string> dec_text_map(const Node& n) {
    if (n.kind != Node::Kind::Object) invalid_type(n, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : n.members) out[k] = dec_text(v);  // a repeated key keeps its last value
    return out;
}

nlohmann::json to_json_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.b;
        case Node::Kind::Int: return n.i;
        case Node::Kind::Uint: return n.u;
        case Node::Kind::Float: return n.d;
        case Node::Kind::String: return n.s;
        case Node::Kind::Array: {
            auto a = nlohmann::json::array();
            for (const auto& e : n.items) a.push_back(to_json_value(e));
            return a;
        }
        case Node::Kind::Object: {
            auto o = nlohmann::json::object();
            for (const auto& [k, v] : n.members) o[k] = to_json_value(v);  // last value wins, keys sorted
            return o;
        }
    }
    return nullptr;
}

std::optional<nlohmann::json> dec_any(const Node& n) {
    if (n.kind == Node::Kind::Null) return std::nullopt;
    return to_json_value(n);
}

// ---- records ---------------------------------------------------------------

template <class R>
struct Field {
    const char* key;
    const char* alt;  // snake_case alternative, or nullptr
    bool required;
    void (*decode)(const Node&, R&);
};

template <class R, std::size_t N>
R decode_record(const Node& n, const char* name, const std::array<Field<R>, N>& fields, std::size_t min_elements) {
    R r{};
    if (n.kind == Node::Kind::Object) {
        std::array<bool, N> seen{};
        for (const auto& [key, value] : n.members) {
            for (std::size_t f = 0; f < N; ++f) {
                if (key == fields[f].key || (fields[f].alt && key == fields[f].alt)) {
                    if (seen[f]) fail(std::string("duplicate field `") + fields[f].key + "`");
                    seen[f] = true;
                    fields[f].decode(value, r);
                    break;
                }
            }
        }
        for (std::size_t f = 0; f < N; ++f) {
            if (fields[f].required && !seen[f]) fail(std::string("missing field `") + fields[f].key + "`");
        }
        return r;
    }
    if (n.kind == Node::Kind::Array) {
        const std::size_t len = n.items.size();
        for (std::size_t f = 0; f < N && f < len; ++f) fields[f].decode(n.items[f], r);
        if (len < min_elements) {
            fail("invalid length " + std::to_string(len) + ", expected " + name + " with " + std::to_string(N) +
                 " elements");
        }
        if (len > N) fail("invalid length " + std::to_string(len) + ", expected fewer elements in array");
        return r;
    }
    invalid_type(n, name);
}

TabData dec_tab(const Node& n) {
    static const std::array<Field<TabData>, 7> fields{{
        {"title", nullptr, true, [](const Node& v, TabData& r) { r.title = dec_text(v); }},
        {"remote", nullptr, false, [](const Node& v, TabData& r) { r.remote = dec_flag(v); }},
        {"hostId", "host_id", false, [](const Node& v, TabData& r) { r.host_id = dec_opt_text(v); }},
        {"cwd", nullptr, false, [](const Node& v, TabData& r) { r.cwd = dec_opt_text(v); }},
        {"remoteSessionId", "remote_session_id", false,
         [](const Node& v, TabData& r) { r.remote_session_id = dec_opt_text(v); }},
        {"daemonSocket", "daemon_socket", false, [](const Node& v, TabData& r) { r.daemon_socket = dec_opt_text(v); }},
        {"localSessionId", "local_session_id", false,
         [](const Node& v, TabData& r) { r.local_session_id = dec_opt_text(v); }},
    }};
    return decode_record(n, "struct TabData", fields, 4);
}

WorkspaceData dec_workspace(const Node& n) {
    static const std::array<Field<WorkspaceData>, 6> fields{{
        {"id", nullptr, true, [](const Node& v, WorkspaceData& r) { r.id = dec_text(v); }},
        {"name", nullptr, true, [](const Node& v, WorkspaceData& r) { r.name = dec_text(v); }},
        {"hostIds", "host_ids", false,
         [](const Node& v, WorkspaceData& r) { r.host_ids = dec_list<std::string>(v, dec_text); }},
        {"tabs", nullptr, false, [](const Node& v, WorkspaceData& r) { r.tabs = dec_list<TabData>(v, dec_tab); }},
        {"saved", nullptr, false, [](const Node& v, WorkspaceData& r) { r.saved = dec_flag(v); }},
        {"layout", nullptr, false, [](const Node& v, WorkspaceData& r) { r.layout = dec_any(v); }},
    }};
    return decode_record(n, "struct WorkspaceData", fields, 2);
}

HostData dec_host(const Node& n) {
    static const std::array<Field<HostData>, 8> fields{{
        {"id", nullptr, true, [](const Node& v, HostData& r) { r.id = dec_text(v); }},
        {"name", nullptr, true, [](const Node& v, HostData& r) { r.name = dec_text(v); }},
        {"hostname", nullptr, true, [](const Node& v, HostData& r) { r.hostname = dec_text(v); }},
        {"port", nullptr, false, [](const Node& v, HostData& r) { r.port = dec_unsigned<std::uint16_t>(v, "u16"); }},
        {"username", nullptr, true, [](const Node& v, HostData& r) { r.username = dec_text(v); }},
        {"authMethod", "auth_method", false, [](const Node& v, HostData& r) { r.auth_method = dec_text(v); }},
        {"keyPath", "key_path", false, [](const Node& v, HostData& r) { r.key_path = dec_opt_text(v); }},
        {"password", nullptr, false,
         [](const Node& v, HostData& r) {
             auto p = dec_opt_text(v);
             if (p) r.password.emplace(std::move(*p));
             else r.password.reset();
         }},
    }};
    HostData h = decode_record(n, "struct HostData", fields, 7);
    return h;
}

PreferencesData dec_preferences(const Node& n) {
    static const std::array<Field<PreferencesData>, 9> fields{{
        {"theme", nullptr, false, [](const Node& v, PreferencesData& r) { r.theme = dec_text(v); }},
        {"fontSize", "font_size", false,
         [](const Node& v, PreferencesData& r) { r.font_size = dec_unsigned<std::uint32_t>(v, "u32"); }},
        {"fontFamily", "font_family", false, [](const Node& v, PreferencesData& r) { r.font_family = dec_text(v); }},
        {"cursorStyle", "cursor_style", false,
         [](const Node& v, PreferencesData& r) { r.cursor_style = dec_text(v); }},
        {"cursorBlink", "cursor_blink", false,
         [](const Node& v, PreferencesData& r) { r.cursor_blink = dec_flag(v); }},
        {"scrollback", nullptr, false,
         [](const Node& v, PreferencesData& r) { r.scrollback = dec_unsigned<std::uint32_t>(v, "u32"); }},
        {"shell", nullptr, false, [](const Node& v, PreferencesData& r) { r.shell = dec_text(v); }},
        {"sidebarWidth", "sidebar_width", false,
         [](const Node& v, PreferencesData& r) { r.sidebar_width = dec_unsigned<std::uint32_t>(v, "u32"); }},
        {"keybindings", nullptr, false,
         [](const Node& v, PreferencesData& r) { r.keybindings = dec_text_map(v); }},
    }};
    return decode_record(n, "struct PreferencesData", fields, 0);
}

WindowState dec_window(const Node& n) {
    static const std::array<Field<WindowState>, 5> fields{{
        {"workspaceId", "workspace_id", true, [](const Node& v, WindowState& r) { r.workspace_id = dec_text(v); }},
        {"x", nullptr, true, [](const Node& v, WindowState& r) { r.x = dec_number(v); }},
        {"y", nullptr, true, [](const Node& v, WindowState& r) { r.y = dec_number(v); }},
        {"width", nullptr, true, [](const Node& v, WindowState& r) { r.width = dec_number(v); }},
        {"height", nullptr, true, [](const Node& v, WindowState& r) { r.height = dec_number(v); }},
    }};
    return decode_record(n, "struct WindowState", fields, 5);
}

QuorlAppStore dec_store(const Node& n) {
    static const std::array<Field<QuorlAppStore>, 4> fields{{
        {"workspaces", nullptr, false,
         [](const Node& v, QuorlAppStore& r) { r.workspaces = dec_list<WorkspaceData>(v, dec_workspace); }},
        {"hosts", nullptr, false,
         [](const Node& v, QuorlAppStore& r) { r.hosts = dec_list<HostData>(v, dec_host); }},
        {"preferences", nullptr, false,
         [](const Node& v, QuorlAppStore& r) { r.preferences = dec_preferences(v); }},
        {"windowState", "window_state", false,
         [](const Node& v, QuorlAppStore& r) { r.window_state = dec_list<WindowState>(v, dec_window); }},
    }};
    return decode_record(n, "struct QuorlAppStore", fields, 0);
}

template <class T, class F>
Result<T> from_command_value(const nlohmann::json& v, F&& decode) {
    try {
        return decode(node_from_json(v));
    } catch (const DecodeError& e) {
        return Error(e.message);
    }
}

// ---- writer ----------------------------------------------------------------

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) { out_.reserve(4096); }
    std::string take() { return std::move(out_); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        element();
        quoted(k);
        out_ += pretty_ ? ": " : ":";
        pending_key_ = true;
    }
    void string(std::string_view s) {
        element();
        quoted(s);
    }
    void quoted(std::string_view s) {
        out_ += '"';
        for (unsigned char c : s) {
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (c < 0x20) {
                        static const char hex[] = "0123456789abcdef";
                        out_ += "\\u00";
                        out_ += hex[c >> 4];
                        out_ += hex[c & 15];
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
        }
        out_ += '"';
    }
    void boolean(bool b) {
        element();
        out_ += b ? "true" : "false";
    }
    void null() {
        element();
        out_ += "null";
    }
    template <class I>
    void integer(I v) {
        element();
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void number(double d) {
        element();
        out_ += format_float(d);
    }
    void opt_string(const std::optional<std::string>& s) {
        if (s) string(*s);
        else null();
    }
    void any(const nlohmann::json& v) {
        using T = nlohmann::json::value_t;
        switch (v.type()) {
            case T::null:
            case T::discarded:
            case T::binary: null(); break;
            case T::boolean: boolean(v.get<bool>()); break;
            case T::number_integer: integer(v.get<std::int64_t>()); break;
            case T::number_unsigned: integer(v.get<std::uint64_t>()); break;
            case T::number_float: number(v.get<double>()); break;
            case T::string: string(v.get_ref<const std::string&>()); break;
            case T::array:
                begin_array();
                for (const auto& e : v) any(e);
                end_array();
                break;
            case T::object:
                begin_object();
                for (const auto& [k, e] : v.items()) {
                    key(k);
                    any(e);
                }
                end_object();
                break;
        }
    }

private:
    // Places the separator and line break before a value or key.
    void element() {
        if (pending_key_) {
            pending_key_ = false;
            return;
        }
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        if (pretty_) newline();
    }
    void open(char c) {
        element();
        out_ += c;
        first_.push_back(true);
    }
    void close(char c) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty && pretty_) newline();
        out_ += c;
    }
    void newline() {
        out_ += '\n';
        out_.append(first_.size() * 2, ' ');
    }

    std::string out_;
    bool pretty_;
    bool pending_key_ = false;
    std::vector<bool> first_;
};

void write_tab(Writer& w, const TabData& t) {
    w.begin_object();
    w.key("title"), w.string(t.title);
    w.key("remote"), w.boolean(t.remote);
    w.key("hostId"), w.opt_string(t.host_id);
    w.key("cwd"), w.opt_string(t.cwd);
    w.key("remoteSessionId"), w.opt_string(t.remote_session_id);
    w.key("daemonSocket"), w.opt_string(t.daemon_socket);
    w.key("localSessionId"), w.opt_string(t.local_session_id);
    w.end_object();
}

void write_workspace(Writer& w, const WorkspaceData& ws) {
    w.begin_object();
    w.key("id"), w.string(ws.id);
    w.key("name"), w.string(ws.name);
    w.key("hostIds");
    w.begin_array();
    for (const auto& h : ws.host_ids) w.string(h);
    w.end_array();
    w.key("tabs");
    w.begin_array();
    for (const auto& t : ws.tabs) write_tab(w, t);
    w.end_array();
    w.key("saved"), w.boolean(ws.saved);
    if (ws.layout && !ws.layout->is_null()) {
        w.key("layout");
        w.any(*ws.layout);
    }
    w.end_object();
}

void write_host(Writer& w, const HostData& h, bool with_password) {
    w.begin_object();
    w.key("id"), w.string(h.id);
    w.key("name"), w.string(h.name);
    w.key("hostname"), w.string(h.hostname);
    w.key("port"), w.integer(h.port);
    w.key("username"), w.string(h.username);
    w.key("authMethod"), w.string(h.auth_method);
    w.key("keyPath"), w.opt_string(h.key_path);
    if (with_password) {
        w.key("password");
        if (h.password) w.string(h.password->reveal());
        else w.null();
    }
    w.end_object();
}

void write_preferences(Writer& w, const PreferencesData& p) {
    w.begin_object();
    w.key("theme"), w.string(p.theme);
    w.key("fontSize"), w.integer(p.font_size);
    w.key("fontFamily"), w.string(p.font_family);
    w.key("cursorStyle"), w.string(p.cursor_style);
    w.key("cursorBlink"), w.boolean(p.cursor_blink);
    w.key("scrollback"), w.integer(p.scrollback);
    w.key("shell"), w.string(p.shell);
    w.key("sidebarWidth"), w.integer(p.sidebar_width);
    w.key("keybindings");
    w.begin_object();
    for (const auto& [k, v] : p.keybindings) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
    w.end_object();
}

std::string write_store(const QuorlAppStore& s, bool pretty, bool with_passwords) {
    Writer w(pretty);
    w.begin_object();
    w.key("workspaces");
    w.begin_array();
    for (const auto& ws : s.workspaces) write_workspace(w, ws);
    w.end_array();
    w.key("hosts");
    w.begin_array();
    for (const auto& h : s.hosts) write_host(w, h, with_passwords);
    w.end_array();
    w.key("preferences");
    write_preferences(w, s.preferences);
    w.key("windowState");
    w.begin_array();
    for (const auto& ws : s.window_state) {
        w.begin_object();
        w.key("workspaceId"), w.string(ws.workspace_id);
        w.key("x"), w.number(ws.x);
        w.key("y"), w.number(ws.y);
        w.key("width"), w.number(ws.width);
        w.key("height"), w.number(ws.height);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

nlohmann::json opt_json(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

nlohmann::json workspace_json(const WorkspaceData& ws) {
    nlohmann::json o = nlohmann::json::object();
    o["id"] = ws.id;
    o["name"] = ws.name;
    o["hostIds"] = ws.host_ids;
    auto& tabs = o["tabs"] = nlohmann::json::array();
    for (const auto& t : ws.tabs) {
        nlohmann::json j = nlohmann::json::object();
        j["title"] = t.title;
        j["remote"] = t.remote;
        j["hostId"] = opt_json(t.host_id);
        j["cwd"] = opt_json(t.cwd);
        j["remoteSessionId"] = opt_json(t.remote_session_id);
        j["daemonSocket"] = opt_json(t.daemon_socket);
        j["localSessionId"] = opt_json(t.local_session_id);
        tabs.push_back(std::move(j));
    }
    o["saved"] = ws.saved;
    if (ws.layout && !ws.layout->is_null()) o["layout"] = *ws.layout;
    return o;
}

}  // namespace

// ---- public reading and writing -------------------------------------------------

Result<QuorlAppStore> parse_app_store(std::string_view text) {
    TreeBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (!ok) return Error(builder.error.empty() ? "invalid JSON" : builder.error);
    try {
        return dec_store(builder.root);
    } catch (const DecodeError& e) {
        return Error(e.message);
    }
}

Result<QuorlAppStore> app_store_from_json(const nlohmann::json& v) {
    return from_command_value<QuorlAppStore>(v, dec_store);
}
Result<WorkspaceData> workspace_from_json(const nlohmann::json& v) {
    return from_command_value<WorkspaceData>(v, dec_workspace);
}
Result<std::vector<WorkspaceData>> workspaces_from_json(const nlohmann::json& v) {
    return from_command_value<std::vector<WorkspaceData>>(
        v, [](const Node& n) { return dec_list<WorkspaceData>(n, dec_workspace); });
}
Result<std::vector<HostData>> hosts_from_json(const nlohmann::json& v) {
    return from_command_value<std::vector<HostData>>(v,
                                                     [](const Node& n) { return dec_list<HostData>(n, dec_host); });
}
Result<PreferencesData> preferences_from_json(const nlohmann::json& v) {
    return from_command_value<PreferencesData>(v, dec_preferences);
}
Result<std::vector<WindowState>> window_states_from_json(const nlohmann::json& v) {
    return from_command_value<std::vector<WindowState>>(
        v, [](const Node& n) { return dec_list<WindowState>(n, dec_window); });
}

std::string app_store_file_text(const QuorlAppStore& store) { return write_store(store, true, false); }
std::string app_store_frontend_text(const QuorlAppStore& store) { return write_store(store, false, true); }
nlohmann::json app_store_frontend_json(const QuorlAppStore& store) {
    nlohmann::json o = nlohmann::json::object();
    auto& workspaces = o["workspaces"] = nlohmann::json::array();
    for (const auto& ws : store.workspaces) workspaces.push_back(workspace_json(ws));
    auto& hosts = o["hosts"] = nlohmann::json::array();
    for (const auto& h : store.hosts) {
        nlohmann::json j = nlohmann::json::object();
        j["id"] = h.id;
        j["name"] = h.name;
        j["hostname"] = h.hostname;
        j["port"] = h.port;
        j["username"] = h.username;
        j["authMethod"] = h.auth_method;
        j["keyPath"] = opt_json(h.key_path);
        j["password"] = h.password ? nlohmann::json(h.password->reveal()) : nlohmann::json(nullptr);
        hosts.push_back(std::move(j));
    }
    const auto& p = store.preferences;
    o["preferences"] = {{"theme", p.theme},
                        {"fontSize", p.font_size},
                        {"fontFamily", p.font_family},
                        {"cursorStyle", p.cursor_style},
                        {"cursorBlink", p.cursor_blink},
                        {"scrollback", p.scrollback},
                        {"shell", p.shell},
                        {"sidebarWidth", p.sidebar_width},
                        {"keybindings", p.keybindings}};
    auto& windows = o["windowState"] = nlohmann::json::array();
    for (const auto& w : store.window_state) {
        windows.push_back({{"workspaceId", w.workspace_id}, {"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}});
    }
    return o;
}

nlohmann::json workspace_frontend_json(const WorkspaceData& ws) { return workspace_json(ws); }

std::string workspace_frontend_text(const WorkspaceData& ws) {
    Writer w(false);
    write_workspace(w, ws);
    return w.take();
}

// ---- files ----------------------------------------------------------------------

namespace {
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
    std::string tmpl = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) return Error(errno_text(errno));
    auto fail_with = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return Error(errno_text(err));
    };
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_with(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_with(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return Error(errno_text(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return Error(errno_text(err));
    }
    return {};
}

// ---- the handle -------------------------------------------------------------------

// The single-permit change notification and the debounce timer. Everything
// here runs on one strand, so a signal and the flush loop never race.
struct AppStoreHandle::FlushState {
    explicit FlushState(asio::any_io_executor runtime)
        : strand(asio::make_strand(runtime)), wake(strand), sleep(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer wake;
    asio::steady_timer sleep;
    bool waiting = false;
    bool permit = false;
};

AppStoreHandle::AppStoreHandle(Private, std::filesystem::path path, QuorlAppStore store,
                               std::shared_ptr<Keychain> keychain, asio::any_io_executor blocking,
                               AppStoreOptions options)
    : path_(std::move(path)),
      store_(std::move(store)),
      keychain_(std::move(keychain)),
      blocking_(std::move(blocking)),
      options_(std::move(options)) {}

AppStoreHandle::~AppStoreHandle() = default;

asio::awaitable<StoreGuard> AppStoreHandle::lock() {
    co_await store_mutex_.lock();
    co_return StoreGuard(store_mutex_, store_);
}

StoreGuard AppStoreHandle::lock_blocking() {
    store_mutex_.lock_blocking();
    return StoreGuard(store_mutex_, store_);
}

std::optional<StoreGuard> AppStoreHandle::try_lock() {
    if (!store_mutex_.try_lock()) return std::nullopt;
    return StoreGuard(store_mutex_, store_);
}

void AppStoreHandle::signal_changed() {
    if (!flush_) return;
    asio::post(flush_->strand, [f = flush_] {
        if (f->waiting) f->wake.cancel();
        else f->permit = true;
    });
}

asio::awaitable<std::pair<std::uint64_t, std::string>> AppStoreHandle::snapshot() {
    auto guard = co_await lock();
    std::pair<std::uint64_t, std::string> out{++next_generation_, app_store_file_text(store_)};
    co_return out;
}

Result<void> AppStoreHandle::write_snapshot(std::uint64_t generation, std::string_view text) {
    std::lock_guard lock(write_mutex_);
    // A snapshot taken earlier never lands after a newer one.
    if (generation <= written_generation_) return {};
    written_generation_ = generation;
    return options_.write_file(path_, text);
}

asio::awaitable<void> AppStoreHandle::flush_now() {
    auto snap = co_await snapshot();
    auto self = shared_from_this();
    auto job = [self, snap = std::move(snap)] { return self->write_snapshot(snap.first, snap.second); };
    auto result = co_await quorl::async::run_blocking(blocking_, std::move(job));
    if (!result) spdlog::warn("Failed to flush app-state.json: {}", result.error().message());
}

void AppStoreHandle::start_flush_task(asio::any_io_executor runtime) {
    flush_ = std::make_shared<FlushState>(runtime);
    asio::co_spawn(flush_->strand, flush_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> AppStoreHandle::flush_loop(std::shared_ptr<AppStoreHandle> self) {
    auto flush = self->flush_;
    for (;;) {
        if (!flush->permit) {
            flush->waiting = true;
            flush->wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await flush->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            flush->waiting = false;
        }
        flush->permit = false;

        flush->sleep.expires_after(self->options_.debounce);
        boost::system::error_code ec;
        co_await flush->sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));

        auto snap = co_await self->snapshot();
        auto job = [self, snap = std::move(snap)] { return self->write_snapshot(snap.first, snap.second); };
        auto result = co_await quorl::async::run_blocking(self->blocking_, std::move(job));
        if (!result) spdlog::warn("Failed to write app-state.json: {}", result.error().message());
    }
}

namespace {

// The file as text, or nothing when it cannot be read as UTF-8 text.
std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// Keeps a copy of a state file we could not read, since the next write
// replaces it: a hand-edited file with one typo should not cost the user
// every workspace and host.
void keep_unreadable_copy(const std::filesystem::path& path, std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    std::filesystem::path copy = path;
    copy += ".invalid";
    if (auto r = write_file_atomic(copy, text); r) {
        spdlog::warn("app-state.json could not be read; starting from defaults, a copy is kept as {}",
                     copy.string());
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<AppStoreHandle>> AppStoreHandle::load(std::filesystem::path data_dir,
                                                                         std::shared_ptr<Keychain> keychain,
                                                                         asio::any_io_executor blocking,
                                                                         AppStoreOptions options) {
    auto runtime = co_await asio::this_coro::executor;
    if (blocking == nullptr) blocking = quorl::async::blocking_executor(runtime);
    std::filesystem::path path = data_dir / "app-state.json";

    auto read = [&path]() -> QuorlAppStore {
        auto text = read_state_file(path);
        if (!text) return {};
        auto parsed = parse_app_store(*text);
        if (!parsed) {
            keep_unreadable_copy(path, *text);
            return {};
        }
        return std::move(parsed).value();
    };
    QuorlAppStore store = co_await quorl::async::run_blocking(blocking, read);

    auto handle = std::make_shared<AppStoreHandle>(Private{}, path, std::move(store), keychain, blocking,
                                                   std::move(options));
    auto& hosts = handle->store_.hosts;

    bool moved = false;
    for (auto& host : hosts) {
        if (!host.password) continue;
        if (!host.password->empty()) {
            auto r = co_await handle->keychain_write(host.id, *host.password);
            if (r) {
                spdlog::info("Migrated password for host {} to keychain", host.id);
                moved = true;
            } else {
                spdlog::warn("Failed to migrate password for {} to keychain: {}", host.id, r.error().message());
            }
        }
        host.password.reset();
    }

    if (moved) {
        const std::string text = app_store_file_text(handle->store_);
        const std::uint64_t generation = ++handle->next_generation_;
        auto write = [&] { return handle->write_snapshot(generation, text); };
        auto r = co_await quorl::async::run_blocking(blocking, write);
        if (!r) spdlog::warn("Failed to rewrite app-state.json after password migration: {}", r.error().message());
    }

    std::vector<std::string> ids;
    for (const auto& host : hosts) ids.push_back(host.id);
    if (!ids.empty()) {
        auto found = co_await handle->keychain_read(std::move(ids));
        for (std::size_t i = 0; i < hosts.size(); ++i) hosts[i].password = std::move(found[i]);
    }

    handle->start_flush_task(runtime);
    co_return handle;
}

asio::awaitable<Result<void>> AppStoreHandle::keychain_write(std::string account, Secret password) {
    auto job = std::function<Result<void>()>(
        [kc = keychain_, account, password = std::move(password)] { return kc->write(account, password); });
    auto r = co_await keychain_call<Result<void>>(std::move(job), options_.keychain_timeout);
    if (r) co_return std::move(*r);
    co_return Error(fmt::format("Keychain set failed: no answer within {} ms", options_.keychain_timeout.count()));
}

asio::awaitable<std::vector<std::optional<Secret>>> AppStoreHandle::keychain_read(std::vector<std::string> accounts) {
    const std::size_t n = accounts.size();
    using Found = std::vector<std::optional<Secret>>;
    auto job = std::function<Found()>([kc = keychain_, accounts = std::move(accounts)] {
        Found out;
        out.reserve(accounts.size());
        for (const auto& a : accounts) out.push_back(kc->read(a));
        return out;
    });
    auto r = co_await keychain_call<Found>(std::move(job), options_.keychain_timeout);
    if (r) co_return std::move(*r);
    co_return Found(n);
}

asio::awaitable<void> AppStoreHandle::keychain_remove(std::vector<std::string> accounts) {
    if (accounts.empty()) co_return;
    auto job = std::function<bool()>([kc = keychain_, accounts = std::move(accounts)] {
        for (const auto& a : accounts) kc->remove(a);
        return true;
    });
    co_await keychain_call<bool>(std::move(job), options_.keychain_timeout);
}

std::shared_ptr<AppStoreHandle> AppStoreHandle::load_blocking(asio::any_io_executor runtime,
                                                              std::filesystem::path data_dir,
                                                              std::shared_ptr<Keychain> keychain,
                                                              asio::any_io_executor blocking,
                                                              AppStoreOptions options) {
    return asio::co_spawn(runtime, load(std::move(data_dir), std::move(keychain), std::move(blocking),
                                        std::move(options)),
                          asio::use_future)
        .get();
}

}  // namespace quorl::app
