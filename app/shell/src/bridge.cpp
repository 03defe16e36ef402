#include "bridge.hpp"

#include <quorl/base/text.hpp>

#include <charconv>
#include <span>

namespace quorl::shell {
namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

std::optional<std::uint64_t> json_id(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n >= 1 && n <= kMaxSafeInteger) return n;
    } else if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 1 && static_cast<std::uint64_t>(n) <= kMaxSafeInteger) return static_cast<std::uint64_t>(n);
    } else if (v.is_number_float()) {
        // JSON from the page may carry integral numbers as doubles.
        double d = v.get<double>();
        if (d >= 1 && d <= static_cast<double>(kMaxSafeInteger) && d == static_cast<double>(static_cast<std::uint64_t>(d)))
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

nlohmann::json parse_object(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return nullptr;
    return j;
}

}  // namespace

std::optional<CallMessage> parse_call(std::string_view json_text) {
    auto j = parse_object(json_text);
    if (!j.is_object()) return std::nullopt;
    auto id_it = j.find("id");
    auto cmd_it = j.find("cmd");
    if (id_it == j.end() || cmd_it == j.end()) return std::nullopt;
    auto id = json_id(*id_it);
    if (!id || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty()) return std::nullopt;
    CallMessage call;
    call.id = *id;
    call.cmd = cmd_it->get<std::string>();
    auto args_it = j.find("args");
    if (args_it != j.end() && !args_it->is_null()) {
        if (!args_it->is_object()) return std::nullopt;
        call.args = std::move(*args_it);
    }
    return call;
}

std::optional<std::uint64_t> call_id_of(std::string_view json_text) {
    auto j = parse_object(json_text);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("id");
    if (it == j.end()) return std::nullopt;
    return json_id(*it);
}

std::optional<std::uint64_t> parse_channel_id(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    auto digits = text.substr(kChannelPrefix.size());
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size() || n < 1 || n > kMaxSafeInteger) return std::nullopt;
    return n;
}

std::string invalid_channel_text(std::string_view text) { return "invalid channel id: " + std::string(text); }


namespace {
// U+2028 and U+2029 end a statement in older script parsers; JSON allows them raw.
std::string escape_line_separators(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}
}  // namespace

std::string to_script_json(const nlohmann::json& value) {
    return escape_line_separators(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string resolve_statement(std::uint64_t id, const nlohmann::json& value) {
    std::string s = "window.__quorlBridge.resolve(" + std::to_string(id) + ",";
    // Subtype 1 marks JSON text (the dispatcher's kJsonTextSubtype; this
    // file also builds alone, for the fuzz target).
    if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == 1) {
        // Serialised by the command with its key order; only made script-safe here.
        const auto& b = value.get_binary();
        s += escape_line_separators(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    } else if (value.is_binary()) {
        // Bytes become a Uint8Array through the drain script's decoder, like channel data.
        const auto& b = value.get_binary();
        s += "__quorlBytes(\"";
        s += quorl::base64_encode(std::span<const std::uint8_t>(b.data(), b.size()));
        s += "\")";
    } else {
        s += to_script_json(value);
    }
    s += ")";
    return s;
}

std::string reject_statement(std::uint64_t id, std::string_view text) {
    return "window.__quorlBridge.reject(" + std::to_string(id) + "," + to_script_json(std::string(text)) + ")";
}

std::string channel_statement(std::uint64_t channel, std::string_view message_json) {
    std::string s = "window.__quorlBridge.channel(" + std::to_string(channel) + ",";
    s.append(message_json);
    s += ")";
    return s;
}

// Session output dominates the traffic. Text goes as it is, a string the
// terminal writes with no decoding on the page; other output as base64 turned
// back into the same bytes (a number list would be 3.6 bytes of script per
// byte). Either is handed over as an argument of the drain, not inside its
// text: the engine keeps string literals of the scripts it ran in its code
// cache, megabytes of output per drain.
namespace {

// Text the page can take as a string argument: strict UTF-8, and no NUL,
// which would end the string on its way.
bool is_page_text(std::string_view s) {
    return s.find('\0') == std::string_view::npos && is_utf8(s);
}

DataStatement data_statement(std::uint64_t channel, std::string output, bool text) {
    DataStatement s;
    s.text = "window.__quorlBridge.channel(" + std::to_string(channel) + ",";
    s.text += R"({"type":"Data","data":)";
    if (!text) s.text += "__quorlBytes(";
    s.at = s.text.size();
    s.text += text ? "})" : ")})";
    s.bytes = !text;
    s.argument = text ? std::move(output) : quorl::base64_encode(output);
    return s;
}

}  // namespace

std::string DataStatement::literal() const {
    return bytes ? "\"" + argument + "\"" : to_script_json(argument);
}

DataStatement channel_data(std::uint64_t channel, std::string_view output) {
    return data_statement(channel, std::string(output), is_page_text(output));
}

std::string with_argument(const DataStatement& statement, std::string_view argument) {
    std::string s;
    s.reserve(statement.text.size() + argument.size());
    s.append(statement.text, 0, statement.at);
    s.append(argument);
    s.append(statement.text, statement.at);
    return s;
}

std::string channel_data_statement(std::uint64_t channel, std::string_view output) {
    DataStatement s = channel_data(channel, output);
    return with_argument(s, s.literal());
}

std::optional<DataStatement> OutputPieces::next(std::string_view output) {
    std::string whole = std::move(held_);
    held_.clear();
    whole.append(output);
    const std::size_t cut = utf8_cut_tail(whole);
    const std::string_view body = std::string_view(whole).substr(0, whole.size() - cut);
    if (!is_page_text(body)) return data_statement(channel_, std::move(whole), false);
    held_.assign(whole, body.size());
    if (body.empty()) return std::nullopt;
    whole.resize(body.size());
    return data_statement(channel_, std::move(whole), true);
}

std::optional<DataStatement> OutputPieces::rest() {
    if (held_.empty()) return std::nullopt;
    std::string bytes = std::move(held_);
    held_.clear();
    return data_statement(channel_, std::move(bytes), false);
}

std::string event_statement(std::string_view name, const nlohmann::json& payload) {
    return "window.__quorlBridge.event(" + to_script_json(std::string(name)) + "," + to_script_json(payload) + ")";
}

std::string drain_argument(std::size_t i) { return "d" + std::to_string(i); }

std::string drain_script(std::string_view joined_statements) {
    // Output bytes arrive as a Uint8Array, what the terminal hands to its
    // emulator, so the page makes no further copy of them.
    std::string s =
        "if(window.__quorlBridge){"
        "const __quorlBytes=typeof Uint8Array.fromBase64==='function'?s=>Uint8Array.fromBase64(s):"
        "s=>{const r=atob(s),n=r.length,a=new Uint8Array(n);"
        "for(let i=0;i<n;i++)a[i]=r.charCodeAt(i);return a};";
    s.append(joined_statements);
    s += "}";
    return s;
}

std::string content_security_policy() {
    return "default-src 'self'; "
           "script-src 'self'; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob: http://127.0.0.1:*; "
           "media-src 'self' blob: http://127.0.0.1:*; "
           "font-src 'self' data:; "
           "connect-src 'self'; "
           "worker-src 'self' blob:; "
           "object-src 'none'; "
           "base-uri 'self'; "
           "form-action 'none'; "
           "frame-src 'none'";
}

}  // namespace quorl::shell
