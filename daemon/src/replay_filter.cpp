#include "replay_filter.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "escape_bytes.hpp"

namespace quorl::cli {
namespace {

using namespace quorl::escape;

constexpr std::uint8_t ENQ = 0x05;

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The fields of a parameter or string text split at sep.
template <class F>
void for_each_field(std::string_view text, char sep, F f) {
    for (;;) {
        std::size_t at = text.find(sep);
        f(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

bool any_field(std::string_view text, char sep, bool (*pred)(std::string_view)) {
    bool found = false;
    for_each_field(text, sep, [&](std::string_view f) { found = found || pred(f); });
    return found;
}

std::string_view first_field(std::string_view text, char sep) { return text.substr(0, text.find(sep)); }

// A CSI sequence after "ESC [", up to and including its final byte, as the
// filter holds it (C0 controls are passed on, never held).
bool csi_is_query(std::span<const std::uint8_t> body) {
    if (body.empty() || !is_csi_final(body.back())) return false;
    const char final = static_cast<char>(body.back());
    std::string_view params = text_of(body.first(body.size() - 1));
    char prefix = 0;
    if (!params.empty() && params.front() >= 0x3c && params.front() <= 0x3f) {
        prefix = params.front();
        params.remove_prefix(1);
    }
    std::string_view inter;
    for (std::size_t k = 0; k < params.size(); ++k) {
        if (is_intermediate(static_cast<std::uint8_t>(params[k]))) {
            inter = params.substr(k);
            params = params.substr(0, k);
            break;
        }
    }
    const bool none_or_zero = params.empty() || params == "0";
    if (inter.empty()) {
        switch (final) {
        case 'c':  // device attributes: primary, secondary (>), tertiary (=)
            return (prefix == 0 || prefix == '>' || prefix == '=') && none_or_zero;
        case 'n':  // device status and cursor position reports, ANSI and DEC (?)
            return prefix == 0 || prefix == '?';
        case 'q':  // XTVERSION
            return prefix == '>';
        case 't': {  // window reports of XTWINOPS (size, position, state, title)
            if (prefix != 0) return false;
            static constexpr std::array<std::string_view, 9> reports{"11", "13", "14", "15", "16",
                                                                     "18", "19", "20", "21"};
            const std::string_view op = first_field(params, ';');
            return std::find(reports.begin(), reports.end(), op) != reports.end();
        }
        case 'x':  // DECREQTPARM
            return prefix == 0 && (none_or_zero || params == "1");
        case 'm':  // XTQMODKEYS
        case 'u':  // keyboard protocol flags
        case 'S':  // XTSMGRAPHICS
            return prefix == '?';
        default:
            return false;
        }
    }
    if (inter == "$") return final == 'p' || final == 'w' || final == 'u';  // DECRQM, DECRQPSR, DECRQTSR
    if (inter == "&") return final == 'u';                                  // DECRQUPSS
    if (inter == "*") return final == 'y';                                  // DECRQCRA
    if (inter == "#") return final == '|';                                  // XTREPORTSGR
    return false;
}

// A string's text without its introducer and terminator (BEL or ESC \), if any.
std::string_view string_text(std::span<const std::uint8_t> after_introducer) {
    std::string_view t = text_of(after_introducer);
    if (!t.empty() && t.back() == BEL) t.remove_suffix(1);
    else if (t.size() >= 2 && t[t.size() - 2] == ESC && t.back() == '\\') t.remove_suffix(2);
    return t;
}

bool osc_is_query(std::string_view text) {
    const std::string_view command = first_field(text, ';');
    if (command.size() == text.size()) return false;
    const std::string_view args = text.substr(command.size() + 1);
    // Colour queries (palette, special, dynamic colours) and the clipboard
    // read: a "?" in place of a value.
    static constexpr std::array<std::string_view, 13> asks_with_question_mark{
        "4", "5", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "52"};
    if (std::find(asks_with_question_mark.begin(), asks_with_question_mark.end(), command) !=
        asks_with_question_mark.end())
        return any_field(args, ';', [](std::string_view f) { return f == "?"; });
    if (command == "21")  // colour protocol: key=?
        return any_field(args, ';', [](std::string_view f) { return f.ends_with("=?"); });
    return false;
}

bool dcs_is_query(std::string_view text) {
    return text.starts_with("$q") || text.starts_with("+q");  // DECRQSS, XTGETTCAP
}

bool apc_is_query(std::string_view text) {
    // Graphics protocol: control data "G<key=value,...>;payload" with a=q.
    if (!text.starts_with('G')) return false;
    const std::string_view control = first_field(text.substr(1), ';');
    return any_field(control, ',', [](std::string_view f) { return f == "a=q"; });
}

}  // namespace

bool is_terminal_query(std::span<const std::uint8_t> seq) {
    if (seq.size() < 2 || seq[0] != ESC) return false;
    const auto rest = seq.subspan(2);
    switch (seq[1]) {
    case '[':
        return csi_is_query(rest);
    case ']':
        return osc_is_query(string_text(rest));
    case 'P':
        return dcs_is_query(string_text(rest));
    case '_':
        return apc_is_query(string_text(rest));
    case 'Z':  // DECID
        return seq.size() == 2;
    default:
        return false;
    }
}

namespace {

// The length of a whole CSI sequence (ESC [ parameters and intermediates,
// final byte) at the start of bytes, short enough to be held; else 0.
std::size_t whole_csi_length(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3 || bytes[1] != '[') return 0;
    const std::size_t limit = std::min(bytes.size(), ReplayFilter::kMaxHeldSequence + 1);
    for (std::size_t k = 2; k < limit; ++k) {
        if (is_csi_final(bytes[k])) return k + 1;
        if (bytes[k] < 0x20 || bytes[k] > 0x3f) return 0;
    }
    return 0;
}

}  // namespace

void ReplayFilter::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (state_ == State::Ground) {
            // Text and whole CSI sequences within this chunk go through in
            // runs, cut only where a query is left out.
            std::size_t keep = i;
            while (i < bytes.size()) {
                if (bytes[i] != ESC && bytes[i] != ENQ) {
                    ++i;
                    continue;
                }
                const std::size_t len = bytes[i] == ESC ? whole_csi_length(bytes.subspan(i)) : 0;
                if (len == 0) break;
                if (is_terminal_query(bytes.subspan(i, len))) {
                    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(keep),
                               bytes.begin() + static_cast<std::ptrdiff_t>(i));
                    keep = i + len;
                }
                i += len;
            }
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(keep),
                       bytes.begin() + static_cast<std::ptrdiff_t>(i));
            if (i == bytes.size()) break;
        } else if (state_ == State::Csi) {
            // Parameters and intermediates, held in one go while they fit.
            std::size_t run = i;
            while (run < bytes.size() && bytes[run] >= 0x20 && bytes[run] <= 0x3f) ++run;
            if (run > i && held_.size() + (run - i) <= kMaxHeldSequence) {
                held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                             bytes.begin() + static_cast<std::ptrdiff_t>(run));
                i = run;
                if (i == bytes.size()) break;
            }
        }
        step(bytes[i++], out);
    }
}

void ReplayFilter::finish(std::vector<std::uint8_t>& out) {
    out.insert(out.end(), held_.begin(), held_.end());
    if (state_ == State::StringPassthroughEscape) out.push_back(ESC);
    held_.clear();
    state_ = State::Ground;
}

void ReplayFilter::start_escape() {
    held_.assign(1, ESC);
    state_ = State::Escape;
}

void ReplayFilter::abandon() {
    held_.clear();
    state_ = State::Ground;
}

void ReplayFilter::release(State passthrough, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
    state_ = passthrough;
}

void ReplayFilter::conclude(std::vector<std::uint8_t>& out) {
    if (!is_terminal_query(held_)) out.insert(out.end(), held_.begin(), held_.end());
    abandon();
}

void ReplayFilter::step(std::uint8_t b, std::vector<std::uint8_t>& out) {
    switch (state_) {
    case State::Ground:
        if (b == ESC) start_escape();
        else if (b != ENQ) out.push_back(b);
        return;

    case State::Escape:
    case State::EscapeIntermediate:
    case State::Csi:
        if (b == ENQ) return;  // executed inside a sequence too: an answerback request
        if (b == ESC) {
            start_escape();  // the open sequence is broken off
            return;
        }
        if (b == CAN || b == SUB) {
            abandon();
            out.push_back(b);
            return;
        }
        if (b >= 0x80) {
            abandon();
            step(b, out);
            return;
        }
        if (is_c0(b) || b == DEL) {
            // Executed where it stands; the sequence's own effect comes at
            // its final byte, so passing it on first changes nothing.
            out.push_back(b);
            return;
        }
        held_.push_back(b);
        if (state_ == State::Escape) {
            switch (b) {
            case '[':
                state_ = State::Csi;
                return;
            case ']':
                open_string(StringKind::Osc);
                return;
            case 'P':
                open_string(StringKind::Dcs);
                return;
            case '_':
                open_string(StringKind::Apc);
                return;
            case '^':
            case 'X':
                open_string(StringKind::Other);
                return;
            default:
                if (is_intermediate(b)) state_ = State::EscapeIntermediate;
                else conclude(out);
                return;
            }
        }
        if (state_ == State::EscapeIntermediate ? is_escape_final(b) : is_csi_final(b)) {
            conclude(out);
        } else if (held_.size() > kMaxHeldSequence) {
            release(State::CsiPassthrough, out);
        }
        return;

    case State::CsiPassthrough:
        if (b == ENQ) return;
        if (b == ESC || b >= 0x80) {
            out.push_back(CAN);  // cancels the sequence the terminal is still reading
            state_ = State::Ground;
            step(b, out);
            return;
        }
        out.push_back(b);
        if (is_csi_final(b) || b == CAN || b == SUB) state_ = State::Ground;
        return;

    case State::String:
        if (b == ESC) {
            held_.push_back(b);
            state_ = State::StringEscape;
            return;
        }
        if (b == CAN || b == SUB) {
            // Cancelled; whether a terminal still acts on it varies, so a
            // query is dropped either way.
            conclude(out);
            out.push_back(b);
            return;
        }
        held_.push_back(b);
        if (b == BEL && string_kind_ == StringKind::Osc) {
            conclude(out);
        } else if (held_.size() > kMaxHeldString) {
            release(State::StringPassthrough, out);
        }
        return;

    case State::StringEscape:
        if (b == '\\') {
            held_.push_back(b);
            conclude(out);
            return;
        }
        // This ESC ends the string and starts another sequence: the string
        // gets a terminator of its own.
        held_.pop_back();
        if (!is_terminal_query(held_)) {
            out.insert(out.end(), held_.begin(), held_.end());
            out.push_back(ESC);
            out.push_back('\\');
        }
        start_escape();
        step(b, out);
        return;

    case State::StringPassthrough:
        if (b == ESC) {
            state_ = State::StringPassthroughEscape;
            return;
        }
        out.push_back(b);
        if ((b == BEL && string_kind_ == StringKind::Osc) || b == CAN || b == SUB) state_ = State::Ground;
        return;

    case State::StringPassthroughEscape:
        out.push_back(ESC);
        out.push_back('\\');
        if (b == '\\') {
            state_ = State::Ground;
            return;
        }
        start_escape();
        step(b, out);
        return;
    }
}

void ReplayFilter::open_string(StringKind kind) {
    string_kind_ = kind;
    state_ = State::String;
}

}  // namespace quorl::cli
