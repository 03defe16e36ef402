// The page <-> native wire (ui/README.md): calls arrive as {id, cmd, args};
// replies, channel messages and events go back as statements on the page's
// window.__quorlBridge, batched into one script per drain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorl::shell {

inline constexpr std::string_view kMessageHandler = "quorl";
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

struct CallMessage {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};

// A message the page posted, as JSON text. Fails when it is not an object
// with a positive integer id (below 2^53), a non-empty cmd and an object (or
// absent) args. Only `id` may be meaningful when this fails: see call_id_of.
std::optional<CallMessage> parse_call(std::string_view json_text);

// The id of a malformed call, when there is one to reject.
std::optional<std::uint64_t> call_id_of(std::string_view json_text);

// "__CHANNEL__:<n>" -> n, for 1 <= n < 2^53.
std::optional<std::uint64_t> parse_channel_id(std::string_view text);
std::string invalid_channel_text(std::string_view text);

// JSON text safe to place inside a script: invalid UTF-8 is replaced rather
// than thrown on, and U+2028/U+2029 are escaped.
std::string to_script_json(const nlohmann::json& value);

// A JSON binary value resolves as a Uint8Array (base64 through the drain
// script's decoder); one with subtype 1 holds JSON text, placed as it is.
std::string resolve_statement(std::uint64_t id, const nlohmann::json& value);
std::string reject_statement(std::uint64_t id, std::string_view text);
// `message_json` is already JSON text, passed as it is.
std::string channel_statement(std::uint64_t channel, std::string_view message_json);
// A statement with one argument kept out of its text: the argument's
// expression goes into `text` at `at`. `argument` is the output as it is
// when it is UTF-8 text without NUL (a plain string for the page), else its
// base64 (`bytes`), which the page turns back into the same bytes.
struct DataStatement {
    std::string text;
    std::size_t at = 0;
    std::string argument;
    bool bytes = false;
    // The argument written as a script literal.
    std::string literal() const;
};
// The message {"type":"Data","data":<output>}: the output as a string when
// it is text, else as bytes (a Uint8Array on the page).
DataStatement channel_data(std::uint64_t channel, std::string_view output);
// The same with the argument written into the statement.
std::string channel_data_statement(std::uint64_t channel, std::string_view output);

// Cuts one channel's output into Data statements. A character split between
// two reads waits for its end (at most 3 bytes are held back), so that text
// stays text on the page; output that is not UTF-8 goes as bytes, whole.
class OutputPieces {
public:
    explicit OutputPieces(std::uint64_t channel) : channel_(channel) {}
    // The statement for what is held back and `output`; nothing when all of
    // it is held back.
    std::optional<DataStatement> next(std::string_view output);
    // What is held back, as bytes (before the channel's last message).
    std::optional<DataStatement> rest();

private:
    std::uint64_t channel_;
    std::string held_;
};
// `statement` with the expression `argument` at its place.
std::string with_argument(const DataStatement& statement, std::string_view argument);
std::string event_statement(std::string_view name, const nlohmann::json& payload);

// The event that tells a page its channels were closed because it took
// nothing for too long; payload {"channels": [ids]}. Its views attach again.
inline constexpr std::string_view kChannelsClosedEvent = "quorl://channels-closed";

// One drain: statements joined by ';' and guarded for a page whose bridge is
// not installed yet (or any more). It runs as the body of a function whose
// parameters are the base64 arguments the statements name.
std::string drain_script(std::string_view joined_statements);
// The name of the drain's i-th argument.
std::string drain_argument(std::size_t i);

inline constexpr std::string_view kOpenSettingsScript =
    "if(window.__quorlOpenSettings)window.__quorlOpenSettings();";

// The policy every page is served with: our own scripts only, inline styles
// (terminal and editor set them), images and media also from the local
// media proxy, nothing remote.
std::string content_security_policy();

}  // namespace quorl::shell
