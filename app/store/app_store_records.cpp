#include "store/app_store_records.hpp"

#include <array>
#include <charconv>

#include "quorl/base/json_record.hpp"

namespace quorl::app {

std::string default_auth_method() { return "agent"; }

namespace {

using quorl::json::Field;
using quorl::json::Json;
using quorl::json::Reader;

// Containers open at once in app-state.json; the store is the first.
constexpr std::size_t kMaxDepth = 127;

TabData read_tab(const Reader& in, const Json& v) {
    static const std::array<Field<TabData>, 7> fields{{
        {"title", nullptr, true, [](const Reader& in, const Json& v, TabData& r) { r.title = in.text(v); }},
        {"remote", nullptr, false, [](const Reader& in, const Json& v, TabData& r) { r.remote = in.flag(v); }},
        {"hostId", "host_id", false,
         [](const Reader& in, const Json& v, TabData& r) { r.host_id = in.opt_text(v); }},
        {"cwd", nullptr, false, [](const Reader& in, const Json& v, TabData& r) { r.cwd = in.opt_text(v); }},
        {"remoteSessionId", "remote_session_id", false,
         [](const Reader& in, const Json& v, TabData& r) { r.remote_session_id = in.opt_text(v); }},
        {"daemonSocket", "daemon_socket", false,
         [](const Reader& in, const Json& v, TabData& r) { r.daemon_socket = in.opt_text(v); }},
        {"localSessionId", "local_session_id", false,
         [](const Reader& in, const Json& v, TabData& r) { r.local_session_id = in.opt_text(v); }},
    }};
    return in.record(v, "struct TabData", fields, 4);
}

std::string read_text(const Reader& in, const Json& v) { return in.text(v); }

WorkspaceData read_workspace(const Reader& in, const Json& v) {
    static const std::array<Field<WorkspaceData>, 6> fields{{
        {"id", nullptr, true, [](const Reader& in, const Json& v, WorkspaceData& r) { r.id = in.text(v); }},
        {"name", nullptr, true, [](const Reader& in, const Json& v, WorkspaceData& r) { r.name = in.text(v); }},
        {"hostIds", "host_ids", false,
         [](const Reader& in, const Json& v, WorkspaceData& r) { r.host_ids = in.list<std::string>(v, read_text); }},
        {"tabs", nullptr, false,
         [](const Reader& in, const Json& v, WorkspaceData& r) { r.tabs = in.list<TabData>(v, read_tab); }},
        {"saved", nullptr, false, [](const Reader& in, const Json& v, WorkspaceData& r) { r.saved = in.flag(v); }},
        // Kept as given: a repeated key keeps its last value, objects sort their keys.
        {"layout", nullptr, false,
         [](const Reader&, const Json& v, WorkspaceData& r) {
             if (v.is_null()) r.layout.reset();
             else r.layout = nlohmann::json(v);
         }},
    }};
    return in.record(v, "struct WorkspaceData", fields, 2);
}

HostData read_host(const Reader& in, const Json& v) {
    static const std::array<Field<HostData>, 8> fields{{
        {"id", nullptr, true, [](const Reader& in, const Json& v, HostData& r) { r.id = in.text(v); }},
        {"name", nullptr, true, [](const Reader& in, const Json& v, HostData& r) { r.name = in.text(v); }},
        {"hostname", nullptr, true, [](const Reader& in, const Json& v, HostData& r) { r.hostname = in.text(v); }},
        {"port", nullptr, false,
         [](const Reader& in, const Json& v, HostData& r) { r.port = in.unsigned_as<std::uint16_t>(v, "u16"); }},
        {"username", nullptr, true, [](const Reader& in, const Json& v, HostData& r) { r.username = in.text(v); }},
        {"authMethod", "auth_method", false,
         [](const Reader& in, const Json& v, HostData& r) { r.auth_method = in.text(v); }},
        {"keyPath", "key_path", false,
         [](const Reader& in, const Json& v, HostData& r) { r.key_path = in.opt_text(v); }},
        {"password", nullptr, false,
         [](const Reader& in, const Json& v, HostData& r) {
             auto p = in.opt_text(v);
             if (p) r.password.emplace(std::move(*p));
             else r.password.reset();
         }},
    }};
    return in.record(v, "struct HostData", fields, 7);
}

PreferencesData read_preferences(const Reader& in, const Json& v) {
    using P = PreferencesData;
    static const std::array<Field<P>, 9> fields{{
        {"theme", nullptr, false, [](const Reader& in, const Json& v, P& r) { r.theme = in.text(v); }},
        {"fontSize", "font_size", false,
         [](const Reader& in, const Json& v, P& r) { r.font_size = in.unsigned_as<std::uint32_t>(v, "u32"); }},
        {"fontFamily", "font_family", false,
         [](const Reader& in, const Json& v, P& r) { r.font_family = in.text(v); }},
        {"cursorStyle", "cursor_style", false,
         [](const Reader& in, const Json& v, P& r) { r.cursor_style = in.text(v); }},
        {"cursorBlink", "cursor_blink", false,
         [](const Reader& in, const Json& v, P& r) { r.cursor_blink = in.flag(v); }},
        {"scrollback", nullptr, false,
         [](const Reader& in, const Json& v, P& r) { r.scrollback = in.unsigned_as<std::uint32_t>(v, "u32"); }},
        {"shell", nullptr, false, [](const Reader& in, const Json& v, P& r) { r.shell = in.text(v); }},
        {"sidebarWidth", "sidebar_width", false,
         [](const Reader& in, const Json& v, P& r) { r.sidebar_width = in.unsigned_as<std::uint32_t>(v, "u32"); }},
        {"keybindings", nullptr, false,
         [](const Reader& in, const Json& v, P& r) { r.keybindings = in.text_map(v); }},
    }};
    return in.record(v, "struct PreferencesData", fields, 0);
}

WindowState read_window(const Reader& in, const Json& v) {
    static const std::array<Field<WindowState>, 5> fields{{
        {"workspaceId", "workspace_id", true,
         [](const Reader& in, const Json& v, WindowState& r) { r.workspace_id = in.text(v); }},
        {"x", nullptr, true, [](const Reader& in, const Json& v, WindowState& r) { r.x = in.number(v); }},
        {"y", nullptr, true, [](const Reader& in, const Json& v, WindowState& r) { r.y = in.number(v); }},
        {"width", nullptr, true, [](const Reader& in, const Json& v, WindowState& r) { r.width = in.number(v); }},
        {"height", nullptr, true, [](const Reader& in, const Json& v, WindowState& r) { r.height = in.number(v); }},
    }};
    return in.record(v, "struct WindowState", fields, 5);
}

QuorlAppStore read_store(const Reader& in, const Json& v) {
    using S = QuorlAppStore;
    static const std::array<Field<S>, 4> fields{{
        {"workspaces", nullptr, false,
         [](const Reader& in, const Json& v, S& r) { r.workspaces = in.list<WorkspaceData>(v, read_workspace); }},
        {"hosts", nullptr, false,
         [](const Reader& in, const Json& v, S& r) { r.hosts = in.list<HostData>(v, read_host); }},
        {"preferences", nullptr, false,
         [](const Reader& in, const Json& v, S& r) { r.preferences = read_preferences(in, v); }},
        {"windowState", "window_state", false,
         [](const Reader& in, const Json& v, S& r) { r.window_state = in.list<WindowState>(v, read_window); }},
    }};
    return in.record(v, "struct QuorlAppStore", fields, 0);
}

// A command argument: already parsed, so no key can have been repeated.
template <class F>
auto from_command_value(const nlohmann::json& v, F&& read) -> Result<decltype(read(Reader{}, Json{}))> {
    auto value = quorl::json::from_value(v, kMaxDepth);
    if (!value) return std::move(value).error();
    return quorl::json::read([&] { return read(Reader{}, *value); });
}

// ---- the file form ----------------------------------------------------------

class Writer {
public:
    Writer() { out_.reserve(4096); }
    std::string take() { return std::move(out_); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        element();
        quoted(k);
        out_ += ": ";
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
        out_ += quorl::json::number_text(d);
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
        newline();
    }
    void open(char c) {
        element();
        out_ += c;
        first_.push_back(true);
    }
    void close(char c) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out_ += c;
    }
    void newline() {
        out_ += '\n';
        out_.append(first_.size() * 2, ' ');
    }

    std::string out_;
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

void write_host(Writer& w, const HostData& h) {
    w.begin_object();
    w.key("id"), w.string(h.id);
    w.key("name"), w.string(h.name);
    w.key("hostname"), w.string(h.hostname);
    w.key("port"), w.integer(h.port);
    w.key("username"), w.string(h.username);
    w.key("authMethod"), w.string(h.auth_method);
    w.key("keyPath"), w.opt_string(h.key_path);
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

std::string write_store(const QuorlAppStore& s) {
    Writer w;
    w.begin_object();
    w.key("workspaces");
    w.begin_array();
    for (const auto& ws : s.workspaces) write_workspace(w, ws);
    w.end_array();
    w.key("hosts");
    w.begin_array();
    for (const auto& h : s.hosts) write_host(w, h);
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

}  // namespace

// ---- public reading and writing -------------------------------------------------

Result<QuorlAppStore> parse_app_store(std::string_view text) {
    auto doc = quorl::json::parse_document(text, {.max_depth = kMaxDepth, .refuse_repeated_keys = false});
    if (!doc) return std::move(doc).error();
    const Reader in(&*doc);
    return quorl::json::read([&] { return read_store(in, doc->value); });
}

Result<QuorlAppStore> app_store_from_json(const nlohmann::json& v) { return from_command_value(v, read_store); }
Result<WorkspaceData> workspace_from_json(const nlohmann::json& v) { return from_command_value(v, read_workspace); }
Result<std::vector<WorkspaceData>> workspaces_from_json(const nlohmann::json& v) {
    return from_command_value(v, [](const Reader& in, const Json& j) { return in.list<WorkspaceData>(j, read_workspace); });
}
Result<std::vector<HostData>> hosts_from_json(const nlohmann::json& v) {
    return from_command_value(v, [](const Reader& in, const Json& j) { return in.list<HostData>(j, read_host); });
}
Result<PreferencesData> preferences_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_preferences);
}
Result<std::vector<WindowState>> window_states_from_json(const nlohmann::json& v) {
    return from_command_value(v, [](const Reader& in, const Json& j) { return in.list<WindowState>(j, read_window); });
}

std::string app_store_file_text(const QuorlAppStore& store) { return write_store(store); }
// The front-end forms are the file form read back (one place names the
// fields), with every host's password added.
nlohmann::ordered_json app_store_frontend_json(const QuorlAppStore& store) {
    auto o = nlohmann::ordered_json::parse(write_store(store));
    auto& hosts = o["hosts"];
    for (std::size_t i = 0; i < store.hosts.size(); ++i) {
        const auto& pw = store.hosts[i].password;
        hosts[i]["password"] = pw ? nlohmann::ordered_json(pw->reveal()) : nlohmann::ordered_json(nullptr);
    }
    return o;
}

nlohmann::ordered_json workspace_frontend_json(const WorkspaceData& ws) {
    Writer w;
    write_workspace(w, ws);
    return nlohmann::ordered_json::parse(w.take());
}

}  // namespace quorl::app
