#include "Ostrel/JSON/Unicode.hpp"

#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Ostrel::JSON::Unicode {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number of four hexadecimal digits, or nothing.
std::optional<std::uint32_t> hex4(const char* p) noexcept {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_value(p[i]);
    if (d < 0) return std::nullopt;
    n = (n << 4) | static_cast<std::uint32_t>(d);
  }
  return n;
}

std::string escape_text(std::uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(n & 0xFFFF));
  return buf;
}

[[noreturn]] void unpaired(std::string_view what, std::uint32_t n, std::string_view where) {
  std::string msg(what);
  msg += ' ';
  msg += escape_text(n);
  msg += ' ';
  msg += where;
  throw std::runtime_error(msg);
}

// UTF-8 of a code point below 0x110000 into out; returns the length.
std::size_t put_utf8(std::uint32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The position of the next quotation mark or reverse solidus at or after
// from, or size. Eight bytes at a time: most of a JSON text is neither.
std::size_t find_quote_or_backslash(const char* base, std::size_t from, std::size_t size) noexcept {
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, base + i, 8);
      const std::uint64_t q = word ^ (ones * '"');
      const std::uint64_t b = word ^ (ones * '\\');
      // The lowest zero byte of q or b is exact (borrows only spoil bytes
      // above it), and the lowest byte comes first in memory.
      const std::uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b)) & high;
      if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit) / 8);
    }
  }
  for (; i < size; ++i)
    if (base[i] == '"' || base[i] == '\\') return i;
  return size;
}

std::uint32_t pair_value(std::uint32_t leading, std::uint32_t trailing) noexcept {
  return 0x10000 + ((leading - LEADING_SURROGATE) << 10) + (trailing - TRAILING_SURROGATE);
}

}  // namespace

std::string _decode_surrogates(std::uint32_t leading, std::uint32_t trailing) {
  char buf[4];
  std::size_t n = put_utf8(pair_value(leading, trailing), buf);
  return std::string(buf, n);
}

Replacement _replacement(std::optional<std::uint32_t>& pending, std::string_view text, std::size_t match_end,
                         const Captures& captures) {
  Replacement r;
  auto parsed = captures.digits.size() == 4 ? hex4(captures.digits.data()) : std::nullopt;
  if (!parsed) throw std::invalid_argument("not a unicode escape: " + std::string(captures.escape));
  const std::uint32_t n = *parsed;

  if ((n & SURROGATE_MASK) == TRAILING_SURROGATE) {
    if (!pending) unpaired("Unpaired trailing surrogate", n, "in JSON text");
    r.size = put_utf8(pair_value(*pending, n), r.bytes.data());
    pending.reset();
    return r;
  }
  if ((n & SURROGATE_MASK) == LEADING_SURROGATE) {
    if (match_end + 2 > text.size() || text[match_end] != '\\' || text[match_end + 1] != 'u')
      unpaired("Leading surrogate", n, "not followed by another escape in JSON text");
    pending = n;  // replaces one already pending: that one vanishes
    return r;
  }
  if (n < 0x20 || n == 0x5C || n == 0x22) {
    r.size = captures.escape.size() < r.bytes.size() ? captures.escape.size() : r.bytes.size();
    std::memcpy(r.bytes.data(), captures.escape.data(), r.size);
    return r;
  }
  r.size = put_utf8(n, r.bytes.data());
  return r;
}

namespace {

// The repair over any string type with data(), size() and a shrinking resize().
template <class Text>
std::size_t repair(Text& text) {
  // Compacts in place: every replacement is at most as long as its escape,
  // so the write position never passes the read position and the bytes
  // after a match are still those of the original text.
  char* const base = text.data();
  const std::size_t size = text.size();
  std::size_t scan = 0;  // next byte to look at
  std::size_t r = 0;     // first byte not yet copied
  std::size_t w = 0;     // next byte to write
  std::size_t count = 0;
  bool in_string = false;
  std::optional<std::uint32_t> pending;

  auto keep_until = [&](std::size_t end) {
    if (w != r) std::memmove(base + w, base + r, end - r);
    w += end - r;
    r = end;
  };

  try {
    while (scan < size) {
      const std::size_t at = find_quote_or_backslash(base, scan, size);
      if (at == size) break;
      if (base[at] == '"') {
        // A pair is joined within one string only: halves of two strings
        // must not make one character.
        if (in_string && pending) unpaired("Unpaired leading surrogate", *pending, "at the end of a JSON string");
        in_string = !in_string;
        scan = at + 1;
      } else if (!in_string) {
        scan = at + 1;
      } else if (at + 6 <= size && base[at + 1] == 'u' && hex4(base + at + 2)) {
        const Captures c{std::string_view(base + at, 6), std::string_view(base + at + 2, 4)};
        const Replacement rep = _replacement(pending, std::string_view(base, size), at + 6, c);
        keep_until(at);
        std::memcpy(base + w, rep.bytes.data(), rep.size);
        w += rep.size;
        r = scan = at + 6;
        ++count;
      } else {
        scan = at + 2;  // the reverse solidus escapes the next byte
      }
    }
    if (pending) unpaired("Unpaired leading surrogate", *pending, "at the end of JSON text");
  } catch (...) {
    keep_until(size);
    text.resize(w);
    throw;
  }
  keep_until(size);
  text.resize(w);
  return count;
}

}  // namespace

std::size_t replace_unicode_escapes_with_utf8(std::string& text) { return repair(text); }
std::size_t replace_unicode_escapes_with_utf8(boost::json::string& text) { return repair(text); }

}  // namespace Ostrel::JSON::Unicode
