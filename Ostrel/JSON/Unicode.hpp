// Repairs the unicode escapes of a JSON text before it is decoded: each
// escape (a reverse solidus, "u" and four hexadecimal digits) becomes the
// UTF-8 bytes of its character, and an escaped surrogate pair becomes the
// four bytes of the pair's character. The decoder works on bytes, so after
// the repair every decoded text is UTF-8 bytes, never a mix of raw bytes and
// decoded escapes. Escapes JSON itself needs (quotation mark, reverse
// solidus, control characters) are kept so that the decoder decodes them.
#pragma once

#include <boost/json/string.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::JSON::Unicode {

inline constexpr std::uint32_t SURROGATE_MASK = 0xFC00;
inline constexpr std::uint32_t LEADING_SURROGATE = 0xD800;
inline constexpr std::uint32_t TRAILING_SURROGATE = 0xDC00;

// Rewrites text in place and returns the number of escapes found. Throws
// std::runtime_error, whose text shows the number, for an unpaired
// surrogate: a trailing one with no leading one pending, a leading one not
// directly followed by another escape, a leading one still pending at the
// end of its string or of the text. A pair is joined only within one
// string: the pending leading surrogate never crosses a closing quotation
// mark. After a failure the text is partly rewritten (but a whole string).
//
// An escape is found by one left-to-right scan instead of a pattern. Inside
// a JSON string, a reverse solidus followed by "u" and four hexadecimal
// digits (either case) is an escape, and any other reverse solidus escapes
// the byte after it, so that the six bytes \\u0041 (an escaped reverse
// solidus, then "u0041") stay as they are. Outside strings JSON has no
// escapes: a reverse solidus there is left for the parser to reject (else
// [\u0020"a"] would be repaired into valid JSON). A quotation mark inside a
// relaxed-grammar comment can mislead the string tracking; that is harmless,
// because the parser decodes any escape the repair leaves (Boost joins valid
// pairs and rejects lone surrogates).
std::size_t replace_unicode_escapes_with_utf8(std::string& text);
// The same for a text held as a JSON string (the daemon client's answer).
std::size_t replace_unicode_escapes_with_utf8(boost::json::string& text);

// What one escape matched: its own six bytes and its four digits.
struct Captures {
  std::string_view escape;
  std::string_view digits;
};

// The bytes that replace one escape: the escape itself (kept), or 0 to 4
// bytes of UTF-8.
struct Replacement {
  std::array<char, 6> bytes{};
  std::size_t size = 0;
  std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// The replacement of one escape. text is the text being repaired: the bytes
// from match_end on are still those of the original text (the repair never
// writes ahead of the match). Sets or clears pending, the leading surrogate
// waiting for its trailing half; throws as replace_unicode_escapes_with_utf8.
Replacement _replacement(std::optional<std::uint32_t>& pending, std::string_view text, std::size_t match_end,
                         const Captures& captures);

// The four UTF-8 bytes of the character of a surrogate pair.
std::string _decode_surrogates(std::uint32_t leading, std::uint32_t trailing);

}  // namespace Ostrel::JSON::Unicode
