// Text from outside (the daemon's messages and answers) made safe to show on
// a terminal and to write into a log: control bytes become a visible
// "\xHH" (lower-case hexadecimal), so that an answer cannot clear the
// screen, set the window title or forge a second log line, and an answer
// quoted in a message is cut to a short excerpt with a note of its size.
// Every other byte is kept as it is, valid UTF-8 or not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Ostrel::Util {

// The length of an excerpt of outside text quoted in a message.
inline constexpr std::size_t EXCERPT_BYTES = 200;

// text with every control byte escaped but those listed in keep: the bytes
// 0x00-0x1f and 0x7f, the C1 controls U+0080-U+009F in their UTF-8 form (both
// bytes escaped, "\xc2\x9b"), and a byte 0x80-0x9f that is not part of a
// UTF-8 sequence (a C1 control of an 8-bit terminal).
std::string escape_controls(std::string_view text, std::string_view keep = {});

// text when it has at most max bytes; else its first max bytes followed by
// "... (N bytes in all)".
std::string excerpt(std::string_view text, std::size_t max = EXCERPT_BYTES);

}  // namespace Ostrel::Util
