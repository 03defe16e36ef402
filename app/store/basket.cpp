/*
 * Keeps variables, both general ones and ones per host, in basket.toml and turns them into JSON.
 * Loading checks the file, reads it whole, parses the TOML and accepts only string values; saving
 * builds the text anew and replaces the file through write_file_atomic. Only read_basket takes the
 * shared mutex. Code that loads, changes and saves must hold detail::basket_mutex() over all three
 * steps and call load_basket, because read_basket would lock the same non-recursive mutex again.
 */
#include "store/basket.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "quorl/base/system.hpp"
#include "quorl/base/text.hpp"
#include "quorl/protocol/paths.hpp"

namespace quorl::app {

namespace detail {
// A local static is built on first use, in a thread-safe way, so the mutex is ready even for calls
// made during static initialisation.
std::mutex& basket_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace detail

// Creates the host entry if there is none and replaces an earlier value of the same key.
void Basket::set_host_var(const std::string& host_id, const std::string& key, const std::string& value) {
    hosts[host_id][key] = value;
}

void Basket::remove_host_var(const std::string& host_id, const std::string& key) {
    auto it = hosts.find(host_id);
    if (it == hosts.end()) return;
    it->second.erase(key);
    // A host goes away with its last variable, so no empty [hosts.…] table is left in the file.
    if (it->second.empty()) hosts.erase(it);
}

namespace {

std::string where(const toml::node& n) {
    const auto& src = n.source();
    return " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
}

std::string type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "value";
    }
}

Result<std::map<std::string, std::string>> string_table(const toml::node& n, const std::string& path) {
    const toml::table* t = n.as_table();
    if (!t) return Error("invalid type: " + type_name(n) + ", expected a table for key `" + path + "`" + where(n));
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : *t) {
        const std::string key(k.str());
        const auto* s = v.as_string();
        if (!s) {
            return Error("invalid type: " + type_name(v) + ", expected a string for key `" + path + "." + key + "`" +
                         where(v));
        }
        out[key] = s->get();
    }
    return out;
}

// TOML lets only ASCII letters, digits, _ and - stand without quotes, and an empty key must be
// quoted.
bool is_bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

void append_toml_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    out += '"';
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and pass for
    // control characters; they are copied unchanged, which keeps UTF-8 text whole.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void append_key(std::string& out, std::string_view k) {
    if (is_bare_key(k)) out += k;
    else append_toml_string(out, k);
}

void append_vars(std::string& out, const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
        append_key(out, k);
        out += " = ";
        append_toml_string(out, v);
        out += '\n';
    }
}

std::string errno_message(const std::error_code& ec) { return errno_text(ec.value()); }

}  // namespace

Result<Basket> parse_basket_toml(std::string_view text) {
    toml::table root;
    try {
        // toml++ reports bad syntax, a key defined twice included, by throwing; the catch turns
        // that into an Error with its position.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column
            << ")";
        return Error(msg.str());
    }
    // A missing section stays empty. Other top-level keys are ignored, so they are lost, like
    // comments, when the basket is saved again.
    Basket b;
    if (const toml::node* vars = root.get("vars")) {
        auto t = string_table(*vars, "vars");
        if (!t) return std::move(t).error();
        b.vars = std::move(*t);
    }
    if (const toml::node* hosts = root.get("hosts")) {
        const toml::table* ht = hosts->as_table();
        if (!ht) return Error("invalid type: " + type_name(*hosts) + ", expected a table for key `hosts`" + where(*hosts));
        for (const auto& [id, table] : *ht) {
            const std::string host(id.str());
            auto t = string_table(table, "hosts." + host);
            if (!t) return std::move(t).error();
            b.hosts[host] = std::move(*t);
        }
    }
    return b;
}

// Maps keep their keys sorted, so equal baskets give the same text. One variable A and a host web
// with K give [vars], A = "1", a blank line, [hosts.web] and K = "v".
std::string basket_toml_text(const Basket& basket) {
    std::string out = "[vars]\n";
    append_vars(out, basket.vars);
    if (basket.hosts.empty()) {
        out += "\n[hosts]\n";
        return out;
    }
    for (const auto& [id, vars] : basket.hosts) {
        out += "\n[hosts.";
        append_key(out, id);
        out += "]\n";
        append_vars(out, vars);
    }
    return out;
}

std::filesystem::path basket_path(const std::filesystem::path& data_dir) { return data_dir / "basket.toml"; }

std::filesystem::path default_basket_path() { return basket_path(quorl::protocol::default_data_dir()); }

Result<Basket> load_basket(const std::filesystem::path& file) {
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(st)) return Basket{};  // missing, unreachable or a dangling link
    // Tested before opening, because on Linux a directory can be opened for reading and fails only
    // at the read.
    if (std::filesystem::is_directory(st)) return Error(errno_message(std::make_error_code(std::errc::is_a_directory)));
    // Cleared so that an older error is not reported for this open; if the stream leaves it at 0,
    // EIO stands in.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error(errno_message(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::ostringstream ss;
    // An empty file sets the fail bit of ss, not of in, so it is not taken for a read error.
    ss << in.rdbuf();
    if (in.bad()) return Error(errno_message(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::string text = std::move(ss).str();
    if (!is_utf8(text)) return Error("stream did not contain valid UTF-8");
    return parse_basket_toml(text);
}

// Takes no lock itself. A bare file name has no parent to create, and directories that already
// exist are no error.
Result<void> save_basket(const std::filesystem::path& file, const Basket& basket) {
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return Error(errno_message(ec));
    }
    return write_file_atomic(file, basket_toml_text(basket));
}

Result<Basket> read_basket(const std::filesystem::path& file) {
    std::lock_guard lock(detail::basket_mutex());
    return load_basket(file);
}

nlohmann::ordered_json basket_json(const Basket& basket) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["vars"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : basket.vars) out["vars"][k] = v;
    out["hosts"] = nlohmann::ordered_json::object();
    for (const auto& [id, vars] : basket.hosts) {
        // The reference is taken anew for each host, as adding the next one to an ordered_json
        // object can move the earlier entries. Assigning an empty object first makes a host
        // without variables show as {}.
        auto& t = out["hosts"][id] = nlohmann::ordered_json::object();
        for (const auto& [k, v] : vars) t[k] = v;
    }
    return out;
}

}  // namespace quorl::app
