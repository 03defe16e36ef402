/*
 * Routes log lines from named targets to one standard output sink and decides per target which
 * levels pass. A single registry holds the sink, the parsed directives and the loggers made so
 * far, under one mutex. logger_for creates a logger on first request with the level its directives
 * give, and init_logging rebuilds sink and filter and applies them to the loggers that exist.
 * Escaping and rate limiting do not use the registry; the limiter has a lock of its own.
 */
#include "logging.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quorl::daemon {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"off", spdlog::level::off},
    };
    std::string lower(s);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [name, level] : names)
        if (lower == name) return level;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Registry {
    std::mutex mutex;
    spdlog::sink_ptr sink;
    std::vector<LogDirective> directives;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    Registry() { configure(); }

    // Takes no lock itself: init_logging holds the mutex around it, and the constructor runs
    // before another caller can reach the object.
    void configure() {
        auto s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        s->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc));
        sink = s;
        directives = {{"quorl", spdlog::level::info}};
        if (const char* env = std::getenv("QUORL_LOG")) {
            // Entries from QUORL_LOG go after the default, so "quorl=debug" overrides it at equal
            // length, while a bare "debug" has an empty target and leaves quorl targets at info.
            auto extra = parse_log_directives(env);
            directives.insert(directives.end(), extra.begin(), extra.end());
        }
        for (auto& [target, logger] : loggers) {
            logger->sinks() = {sink};
            logger->set_level(level_for_target(target, directives));
        }
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::vector<LogDirective> parse_log_directives(std::string_view text) {
    std::vector<LogDirective> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) out.push_back({"", *level});
            else out.push_back({std::string(item), spdlog::level::trace});
            continue;
        }
        auto target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        // An unknown level drops the whole entry, so "quorl=loud" leaves the earlier directives in
        // force.
        if (!level) continue;
        out.push_back({std::string(target), *level});
    }
    return out;
}

spdlog::level::level_enum level_for_target(std::string_view target,
                                           const std::vector<LogDirective>& directives) {
    const LogDirective* best = nullptr;
    for (const auto& d : directives) {
        // Compares plain text, not whole path segments: "quorl" matches
        // "quorl_session_daemon::pty". A target shorter than the directive yields itself here and
        // does not match.
        if (target.substr(0, d.target.size()) != d.target) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : spdlog::level::err;
}

std::string escape_control(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the control test
        // below.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (c == '\\') {
            // Doubled so that a literal \x1b in the text differs from an escaped ESC byte.
            out += "\\\\";
        } else {
            out += ch;
        }
    }
    return out;
}

bool LogLimiter::admit(std::uint64_t& left_out, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Held-back calls do not move last_, so a steady stream still gets a line out each interval.
    // With 1 s, calls at 0, 0.4, 0.9 and 1.0 s admit the first and the last, which reports 2 left
    // out.
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return false;
    }
    last_ = now;
    left_out = held_back_;
    held_back_ = 0;
    return true;
}

void init_logging() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.configure();
}

spdlog::logger& logger_for(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it == r.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
        logger->set_level(level_for_target(target, r.directives));
        logger->flush_on(spdlog::level::trace);
        it = r.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    // Loggers are not removed from the map, so the reference stays valid after the lock is
    // released.
    return *it->second;
}

}  // namespace quorl::daemon
