// Fuzzes the strict UTF-8 test against a reference that decodes each
// sequence to its number and checks the shortest form by value (the test
// itself checks ranges of the second byte, and skips ASCII by words).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Ostrel/UTF8/Strict.hpp"

namespace {

bool reference(std::string_view s) {
  static const std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    for (unsigned char m = 0x80; (c & m) && len < 8; m >>= 1) ++len;
    if (len < 2 || len > 6) return false;
    if (i + len > s.size()) return false;
    std::uint32_t v = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      v = (v << 6) | (d & 0x3F);
    }
    if (v < min_for_length[len]) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ok = reference(text);
  if (Ostrel::UTF8::Strict::is_valid(text) != ok) std::abort();
  try {
    if (Ostrel::UTF8::Strict::decode(text) != text || !ok) std::abort();
  } catch (const std::runtime_error&) {
    if (ok) std::abort();
  }
  return 0;
}
