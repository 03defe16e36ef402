/*
 * Reads and writes the application state as JSON from one table of fields per record, so both
 * directions share the same names. Reading starts in parse_app_store for file text or in
 * from_command_value for parsed arguments, and goes through RecordOf to the read functions in the
 * tables. Writing runs over the same tables and puts text into a Writer, which takes care of
 * commas and indentation. The front-end forms are that text parsed again, with the passwords put
 * back for the whole store. Nothing is shared between calls; each write has its own Writer.
 */
#include "store/app_store_records.hpp"

#include <array>
#include <charconv>

#include "quorl/base/json_record.hpp"

namespace quorl::app {

// HostData initialises auth_method with this, so a newly built host starts with "agent".
std::string default_auth_method() { return "agent"; }

namespace {

using quorl::json::Field;
using quorl::json::Json;
using quorl::json::Reader;

// Containers open at once in app-state.json; the store is the first.
constexpr std::size_t kMaxDepth = 127;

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
    // Moves the text out, so it is the last call on a writer, made once every container is closed.
    std::string take() { return std::move(out_); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // After the key a value is due: pending_key_ makes the next element() add no comma or line
    // break, so the value stays on the key's line. Exactly one value or container must follow, or
    // the next key would be taken for it.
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
        out_ += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
        // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out
        // of room and its error code needs no check.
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
    // Writes a free-form value by calling itself for each array element and object member. Binary
    // and discarded values have no JSON form and become null. Signed and unsigned integers are
    // handled apart, so a number above the signed 64-bit maximum keeps its value.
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
        // For {"a": 1, "b": 2}: the opening brace finds first_ empty and gets no separator; "a"
        // finds the flag true and gets only a line break; the 1 finds pending_key_ set and gets
        // nothing; "b" finds the flag false and gets a comma and a line break.
        if (pending_key_) {
            pending_key_ = false;
            return;
        }
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        newline();
    }
    // element() must run before the push, because the separator belongs to the container around
    // this one.
    void open(char c) {
        element();
        out_ += c;
        first_.push_back(true);
    }
    // Each call must match an earlier open(), as back() on an empty first_ is undefined. The level
    // is removed before the line break, so the bracket lines up with the parent's indent. An empty
    // container gets no line break and comes out as {} or [].
    void close(char c) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out_ += c;
    }
    void newline() {
        out_ += '\n';
        // Two spaces for each open container: a key in the store object is indented by 2, a record
        // in its "hosts" array by 4.
        out_.append(first_.size() * 2, ' ');
    }

    std::string out_;
    bool pending_key_ = false;
    // One flag for each open container, true until its first element is written; the size is
    // therefore the current depth.
    std::vector<bool> first_;
};

// ---- the fields of each record, for reading and writing alike ---------------

// A field as the reader takes it, with how it is written: the key and its
// value, or nothing; null for a field never written.
template <class R>
struct StoreField : quorl::json::Field<R> {
    // The function writes the key as well as the value, so a field can leave out both, as "layout"
    // does. It is a plain function pointer, which lets the tables be constexpr, and
    // RecordOf::write skips the field when it is null.
    void (*write)(Writer&, const char* key, const R&);
};

// How one kind of value is read and written.
struct Text {
    static std::string read(const Reader& in, const Json& v) { return in.text(v); }
    static void write(Writer& w, const std::string& s) { w.string(s); }
};
// An empty optional is written as null with its key still present; the key is not left out.
struct OptText {
    static std::optional<std::string> read(const Reader& in, const Json& v) { return in.opt_text(v); }
    static void write(Writer& w, const std::optional<std::string>& s) { w.opt_string(s); }
};
struct Flag {
    static bool read(const Reader& in, const Json& v) { return in.flag(v); }
    static void write(Writer& w, bool b) { w.boolean(b); }
};
struct Number {
    static double read(const Reader& in, const Json& v) { return in.number(v); }
    static void write(Writer& w, double d) { w.number(d); }
};
struct U16 {
    static std::uint16_t read(const Reader& in, const Json& v) { return in.unsigned_as<std::uint16_t>(v, "u16"); }
    static void write(Writer& w, std::uint16_t u) { w.integer(u); }
};
struct U32 {
    static std::uint32_t read(const Reader& in, const Json& v) { return in.unsigned_as<std::uint32_t>(v, "u32"); }
    static void write(Writer& w, std::uint32_t u) { w.integer(u); }
};
struct TextMap {
    static std::map<std::string, std::string> read(const Reader& in, const Json& v) { return in.text_map(v); }
    static void write(Writer& w, const std::map<std::string, std::string>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            w.string(v);
        }
        w.end_object();
    }
};
// Works with any type that has matching read and write functions, so the kinds nest:
// ListOf<RecordOf<TabData>> is the list of tabs in a workspace.
template <class C>
struct ListOf {
    // The element type is whatever C::read returns, so a new kind of value needs no separate type
    // declaration.
    static auto read(const Reader& in, const Json& v) {
        using T = decltype(C::read(in, v));
        return in.list<T>(v, [](const Reader& in, const Json& e) { return C::read(in, e); });
    }
    template <class T>
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& e : list) C::write(w, e);
        w.end_array();
    }
};

// Each record's name, shortest array form and fields, in file order.
template <class R>
struct Table;

// Joins a record type to its Table, which may itself name RecordOf for the records inside it. An
// explicit specialisation must be declared before its first use, so the tables of inner records
// stand before those of the records that hold them.
template <class R>
struct RecordOf {
    static R read(const Reader& in, const Json& v) {
        return in.record(v, Table<R>::name, Table<R>::fields, Table<R>::min_elements);
    }
    // Fields come out in table order, under their main key only; the alternative key is for
    // reading.
    static void write(Writer& w, const R& r) {
        w.begin_object();
        for (const auto& f : Table<R>::fields)
            if (f.write) f.write(w, f.key, r);
        w.end_object();
    }
};

// Takes the record type out of a pointer to member, so that field<> can be given just
// &TabData::title and find TabData by itself.
template <class T>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};

// Builds the read and write functions for one member. M is a template argument, not a captured
// value, so both lambdas capture nothing and convert to function pointers. For example,
// field<&TabData::host_id, OptText>("hostId", "host_id") hands "host_id" to the reader as a second
// name, but writes "hostId".
template <auto M, class C>
constexpr auto field(const char* key, const char* alt = nullptr, bool required = false) {
    using R = typename MemberOf<decltype(M)>::Record;
    return StoreField<R>{{key, alt, required, [](const Reader& in, const Json& v, R& r) { r.*M = C::read(in, v); }},
                         [](Writer& w, const char* k, const R& r) {
                             w.key(k);
                             C::write(w, r.*M);
                         }};
}
constexpr bool kRequired = true;

template <>
struct Table<TabData> {
    static constexpr const char* name = "struct TabData";
    static constexpr std::size_t min_elements = 4;
    static constexpr std::array fields{
        field<&TabData::title, Text>("title", nullptr, kRequired),
        field<&TabData::remote, Flag>("remote"),
        field<&TabData::host_id, OptText>("hostId", "host_id"),
        field<&TabData::cwd, OptText>("cwd"),
        field<&TabData::remote_session_id, OptText>("remoteSessionId", "remote_session_id"),
        field<&TabData::daemon_socket, OptText>("daemonSocket", "daemon_socket"),
        field<&TabData::local_session_id, OptText>("localSessionId", "local_session_id"),
    };
};

template <>
struct Table<WorkspaceData> {
    static constexpr const char* name = "struct WorkspaceData";
    static constexpr std::size_t min_elements = 2;
    static constexpr std::array fields{
        field<&WorkspaceData::id, Text>("id", nullptr, kRequired),
        field<&WorkspaceData::name, Text>("name", nullptr, kRequired),
        field<&WorkspaceData::host_ids, ListOf<Text>>("hostIds", "host_ids"),
        field<&WorkspaceData::tabs, ListOf<RecordOf<TabData>>>("tabs"),
        field<&WorkspaceData::saved, Flag>("saved"),
        // Kept as given: a repeated key keeps its last value, objects sort
        // their keys. Left out of the file when there is none.
        StoreField<WorkspaceData>{{"layout", nullptr, false,
                                   [](const Reader&, const Json& v, WorkspaceData& r) {
                                       // An explicit null is stored as no layout at all, so the
                                       // next write leaves the key out.
                                       if (v.is_null()) r.layout.reset();
                                       else r.layout = nlohmann::json(v);
                                   }},
                                  [](Writer& w, const char* key, const WorkspaceData& r) {
                                      // Code elsewhere may set the member to a JSON null, which
                                      // counts as none too. The check must come before key(),
                                      // since a key once written needs a value after it.
                                      if (!r.layout || r.layout->is_null()) return;
                                      w.key(key);
                                      w.any(*r.layout);
                                  }},
    };
};

template <>
struct Table<HostData> {
    static constexpr const char* name = "struct HostData";
    static constexpr std::size_t min_elements = 7;
    // A field made with field<> goes into the file as plain text. A member that must stay out of
    // it needs a null write function, like the one "password" has.
    static constexpr std::array fields{
        field<&HostData::id, Text>("id", nullptr, kRequired),
        field<&HostData::name, Text>("name", nullptr, kRequired),
        field<&HostData::hostname, Text>("hostname", nullptr, kRequired),
        field<&HostData::port, U16>("port"),
        field<&HostData::username, Text>("username", nullptr, kRequired),
        field<&HostData::auth_method, Text>("authMethod", "auth_method"),
        field<&HostData::key_path, OptText>("keyPath", "key_path"),
        // Read when given, never written to the file.
        StoreField<HostData>{{"password", nullptr, false,
                              [](const Reader& in, const Json& v, HostData& r) {
                                  // Text is moved straight into a Secret; null clears a password
                                  // that the record already had.
                                  auto p = in.opt_text(v);
                                  if (p) r.password.emplace(std::move(*p));
                                  else r.password.reset();
                              }},
                             nullptr},
    };
};

// No field is required, so an object that names only a few preferences lacks nothing it must have.
template <>
struct Table<PreferencesData> {
    using P = PreferencesData;
    static constexpr const char* name = "struct PreferencesData";
    static constexpr std::size_t min_elements = 0;
    static constexpr std::array fields{
        field<&P::theme, Text>("theme"),
        field<&P::font_size, U32>("fontSize", "font_size"),
        field<&P::font_family, Text>("fontFamily", "font_family"),
        field<&P::cursor_style, Text>("cursorStyle", "cursor_style"),
        field<&P::cursor_blink, Flag>("cursorBlink", "cursor_blink"),
        field<&P::scrollback, U32>("scrollback"),
        field<&P::shell, Text>("shell"),
        field<&P::sidebar_width, U32>("sidebarWidth", "sidebar_width"),
        field<&P::keybindings, TextMap>("keybindings"),
    };
};

// All five fields are required, which is also why the array form needs five elements.
template <>
struct Table<WindowState> {
    static constexpr const char* name = "struct WindowState";
    static constexpr std::size_t min_elements = 5;
    static constexpr std::array fields{
        field<&WindowState::workspace_id, Text>("workspaceId", "workspace_id", kRequired),
        field<&WindowState::x, Number>("x", nullptr, kRequired),
        field<&WindowState::y, Number>("y", nullptr, kRequired),
        field<&WindowState::width, Number>("width", nullptr, kRequired),
        field<&WindowState::height, Number>("height", nullptr, kRequired),
    };
};

// The root record, and the one that pulls in the other tables. Its "hosts" field is written even
// when the list is empty, and app_store_frontend_json relies on that.
template <>
struct Table<QuorlAppStore> {
    using S = QuorlAppStore;
    static constexpr const char* name = "struct QuorlAppStore";
    static constexpr std::size_t min_elements = 0;
    static constexpr std::array fields{
        field<&S::workspaces, ListOf<RecordOf<WorkspaceData>>>("workspaces"),
        field<&S::hosts, ListOf<RecordOf<HostData>>>("hosts"),
        field<&S::preferences, RecordOf<PreferencesData>>("preferences"),
        field<&S::window_state, ListOf<RecordOf<WindowState>>>("windowState", "window_state"),
    };
};

// This and read_list are named function templates so that they can be passed by name to
// from_command_value.
template <class R>
R read_record(const Reader& in, const Json& v) {
    return RecordOf<R>::read(in, v);
}
template <class R>
std::vector<R> read_list(const Reader& in, const Json& v) {
    return ListOf<RecordOf<R>>::read(in, v);
}
template <class R>
std::string write_record(const R& r) {
    Writer w;
    RecordOf<R>::write(w, r);
    return w.take();
}

}  // namespace

// ---- public reading and writing -------------------------------------------------

Result<QuorlAppStore> parse_app_store(std::string_view text) {
    // Repeated keys are not refused at this stage, because a layout may contain them and keeps the
    // last value.
    auto doc = quorl::json::parse_document(text, {.max_depth = kMaxDepth, .refuse_repeated_keys = false});
    if (!doc) return std::move(doc).error();
    // The reader holds a pointer into doc, so doc must stay alive until the read has finished.
    // Command arguments have no such document and are read with a default Reader.
    const Reader in(&*doc);
    return quorl::json::read([&] { return read_record<QuorlAppStore>(in, doc->value); });
}

// A command argument meets the same field tables and the same nesting limit as the file does.
Result<QuorlAppStore> app_store_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_record<QuorlAppStore>);
}
Result<WorkspaceData> workspace_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_record<WorkspaceData>);
}
Result<std::vector<WorkspaceData>> workspaces_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_list<WorkspaceData>);
}
// A "password" in the argument ends up in HostData::password, though writing the hosts out again
// would drop it.
Result<std::vector<HostData>> hosts_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_list<HostData>);
}
Result<PreferencesData> preferences_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_record<PreferencesData>);
}
Result<std::vector<WindowState>> window_states_from_json(const nlohmann::json& v) {
    return from_command_value(v, read_list<WindowState>);
}

std::string app_store_file_text(const QuorlAppStore& store) { return write_record(store); }
// The front-end forms are the file form read back (one place names the
// fields), with every host's password added.
nlohmann::ordered_json app_store_frontend_json(const QuorlAppStore& store) {
    // Invalid UTF-8 in a name or title does not make this parse throw, since quoted() has already
    // replaced it.
    auto o = nlohmann::ordered_json::parse(write_record(store));
    // RecordOf writes one array element per host, in order, so index i means the same host in the
    // JSON and in store.hosts.
    auto& hosts = o["hosts"];
    for (std::size_t i = 0; i < store.hosts.size(); ++i) {
        const auto& pw = store.hosts[i].password;
        // The key is set for every host, with null for none, so the front end need not handle a
        // missing one. The result carries passwords in plain text and must not be used as the file
        // text.
        hosts[i]["password"] = pw ? nlohmann::ordered_json(pw->reveal()) : nlohmann::ordered_json(nullptr);
    }
    return o;
}

nlohmann::ordered_json workspace_frontend_json(const WorkspaceData& ws) {
    return nlohmann::ordered_json::parse(write_record(ws));
}

}  // namespace quorl::app
