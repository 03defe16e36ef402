// What the session commands print: table rows, JSON and one-line messages.
// Pure functions, byte for byte what remote callers parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/base/error.hpp"
#include "quorl/protocol/session.hpp"

namespace quorl::cli {

// Text for a terminal: every byte of a control character (C0, DEL, C1) or
// of no valid UTF-8 character is written as \xNN, so a name cannot change
// the user's terminal or split a row. Other text is unchanged.
std::string escape_controls(std::string_view text);

// Pads text on the right with blanks to width characters (code points, not
// bytes); longer text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);

// A header row, then one row per session in the order given, or
// "No sessions.\n". Columns are aligned: the id as its shortest prefix that
// tells the listed sessions apart (at least 8 characters), the name and the
// status padded to their widest, then the working directory. Names and paths
// have control characters escaped (padding counts the escaped text).
std::string session_table(const std::vector<protocol::SessionInfo>& sessions);

// The record (or the list) as JSON indented by two spaces, then "\n".
Result<std::string> session_json(const protocol::SessionInfo& info);
Result<std::string> sessions_json(const std::vector<protocol::SessionInfo>& sessions);

std::string created_message(const protocol::SessionInfo& info);
std::string killed_message();
std::string renamed_message(std::string_view name);

}  // namespace quorl::cli
