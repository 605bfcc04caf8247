// Fuzzes the unicode-escape repair against a plain byte-by-byte reference
// that builds a new text: both must agree on the result, the count and on
// whether the text fails. The real repair compacts in place and scans eight
// bytes at a time; the reference does neither.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "Ostrel/JSON/Unicode.hpp"

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a byte that is no hex digit; the caller tests for it before using the
  // value.
  return -1;
}

// Writes the shortest form for the range cp falls in: 0x20AC takes the third branch and becomes
// the bytes E2 82 AC.
void utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// nothing when the text fails
std::optional<std::pair<std::string, std::size_t>> reference(const std::string& in) {
  std::string out;
  std::size_t count = 0;
  bool in_string = false;
  // Holds a high surrogate until its low half arrives; nothing is written for the high half alone.
  std::optional<std::uint32_t> pending;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      if (in_string && pending) return std::nullopt;  // a pair stays within its string
      in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || !in_string) {
      out += c;
      ++i;
      continue;
    }
    std::uint32_t n = 0;
    // The length test comes first, so the 'u' and the four digits read below lie within the text.
    bool esc = i + 6 <= in.size() && in[i + 1] == 'u';
    for (int k = 0; esc && k < 4; ++k) {
      const int d = hexval(in[i + 2 + static_cast<std::size_t>(k)]);
      if (d < 0) esc = false;
      n = n * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    // Both bytes are copied at once, so an escaped quote does not end the string and the second
    // backslash of a pair does not start an escape.
    if (!esc) {
      out += c;
      if (i + 1 < in.size()) out += in[i + 1];
      i += 2;
      continue;
    }
    // Counts each escape read, so a surrogate pair counts twice and an escape left as it is still
    // counts.
    ++count;
    if (n >= 0xDC00 && n <= 0xDFFF) {
      if (!pending) return std::nullopt;
      // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      utf8(out, 0x10000 + ((*pending - 0xD800) << 10) + (n - 0xDC00));
      pending.reset();
    } else if (n >= 0xD800 && n <= 0xDBFF) {
      if (!(i + 8 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u')) return std::nullopt;
      pending = n;
    } else if (n < 0x20 || n == 0x5C || n == 0x22) {
      out.append(in, i, 6);
    } else {
      utf8(out, n);
    }
    i += 6;
  }
  // The text can end inside an open string, with no closing quote to catch the unpaired half.
  if (pending) return std::nullopt;
  return std::make_pair(out, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto expected = reference(input);
  std::string text = input;
  try {
    const std::size_t count = Ostrel::JSON::Unicode::replace_unicode_escapes_with_utf8(text);
    if (!expected || expected->first != text || expected->second != count) std::abort();
  } catch (const std::runtime_error&) {
    // A throw is right only where the reference fails too; then just the length is checked, not
    // the content.
    if (expected) std::abort();
    if (text.size() > input.size()) std::abort();
  }
  return 0;
}
