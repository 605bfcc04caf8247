#include "Ostrel/JSON/Unicode.hpp"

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

std::size_t replace_unicode_escapes_with_utf8(std::string& text) {
  // Compacts in place: every replacement is at most as long as its escape,
  // so the write position never passes the read position and the bytes
  // after a match are still those of the original text.
  char* const base = text.data();
  const std::size_t size = text.size();
  std::size_t r = 0;  // next byte to read
  std::size_t w = 0;  // next byte to write
  std::size_t count = 0;
  std::optional<std::uint32_t> pending;

  auto keep_until = [&](std::size_t end) {
    if (w != r) std::memmove(base + w, base + r, end - r);
    w += end - r;
    r = end;
  };

  try {
    while (r < size) {
      const void* hit = std::memchr(base + r, '\\', size - r);
      if (!hit) break;
      const std::size_t bs = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      if (bs + 6 <= size && base[bs + 1] == 'u' && hex4(base + bs + 2)) {
        const Captures c{std::string_view(base + bs, 6), std::string_view(base + bs + 2, 4)};
        const Replacement rep = _replacement(pending, std::string_view(base, size), bs + 6, c);
        keep_until(bs);
        std::memcpy(base + w, rep.bytes.data(), rep.size);
        w += rep.size;
        r = bs + 6;
        ++count;
      } else {
        // Not a unicode escape: the reverse solidus escapes the next byte.
        keep_until(bs + 2 < size ? bs + 2 : size);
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

}  // namespace Ostrel::JSON::Unicode
