/*
 * Walks the text one byte or one UTF-8 sequence at a time and builds a copy in which control
 * characters are spelled out. From 0x80 up, sequence_length decides first, because 0x80-0x9f is a
 * control on its own but ordinary inside a longer character. Cutting to an excerpt is a separate
 * step that escapes nothing.
 */
#include "Ostrel/Util/Escape.hpp"

namespace Ostrel::Util {

namespace {

void put_hex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
  out.append(esc, sizeof esc);
}

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[i] (a lead byte at
// 0x80 or above), or 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // 0x80-0xc1 and 0xf5-0xff cannot start a sequence, so n is 0 for them.
  std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!continuation(static_cast<unsigned char>(text[i + k]))) return 0;
  return n;
}

}  // namespace

std::string escape_controls(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && keep.find(static_cast<char>(c)) == std::string_view::npos)
        put_hex(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(text, i);
    if (n == 0) {
      // A stray 0x9b is escaped, a stray 0xe9 kept; only one byte is consumed, so the next is
      // examined afresh.
      if (c <= 0x9f)
        put_hex(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // c2 9b (U+009B) is escaped as two bytes; c2 a0 (U+00A0) is kept.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      put_hex(out, c);
      put_hex(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, max));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

}  // namespace Ostrel::Util
