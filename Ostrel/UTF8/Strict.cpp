#include "Ostrel/UTF8/Strict.hpp"

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Ostrel/Encoder/ASCII.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"

namespace Ostrel::UTF8::Strict {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Mostly-ASCII text: skip 16 bytes at a time while no high bit is set.
    while (end - p >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if ((a | b) & HIGH_BITS) break;
      p += 16;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Continuation bytes announced by the start byte, and the lowest
    // allowed second byte (which rules out over-long forms).
    int more;
    unsigned char min_second = 0x80;
    if (c < 0xC2) return false;  // stray continuation, or over-long C0/C1
    if (c < 0xE0) {
      more = 1;
    } else if (c < 0xF0) {
      more = 2;
      if (c == 0xE0) min_second = 0xA0;
    } else if (c < 0xF8) {
      more = 3;
      if (c == 0xF0) min_second = 0x90;
    } else if (c < 0xFC) {
      more = 4;
      if (c == 0xF8) min_second = 0x88;
    } else if (c < 0xFE) {
      more = 5;
      if (c == 0xFC) min_second = 0x84;
    } else {
      return false;
    }
    if (end - p <= more) return false;
    if (p[1] < min_second || !continuation(p[1])) return false;
    for (int i = 2; i <= more; ++i)
      if (!continuation(p[i])) return false;
    p += more + 1;
  }
  return true;
}

void _check(std::string_view text) {
  if (is_valid(text)) return;
  Util::ErrnoGuard keep;
  throw std::runtime_error("Malformed UTF-8 data: " + Ostrel::Encoder::ASCII::to_hex(text));
}

std::string decode(std::string_view text) {
  _check(text);
  return std::string(text);
}

}  // namespace Ostrel::UTF8::Strict
