// Quoting for shell command lines built as text (remote commands over SSH).
#pragma once

#include <string>
#include <string_view>

namespace quorl {

// One single-quoted word: every ' becomes '\'' ("it's" -> 'it'\''s').
std::string single_quote(std::string_view text);

// single_quote, except that a leading "~/" stays outside the quotes so the
// remote shell still expands it to the remote home ("~/a b" -> ~/'a b').
// Every path, socket and log name put into a remote command goes through it.
std::string shell_quote(std::string_view text);

}  // namespace quorl
