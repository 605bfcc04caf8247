// Fuzzes the block scan of the password-file search against a plain
// reference scan written here: every way this machine can search (plain,
// SSE2, AVX2) must find exactly the occurrences the reference finds, from
// any start, with and without case folding, whatever the bytes, the needle's
// length and the text's alignment. The text sits at the very end of its
// allocation and the bytes before it are poisoned, so the sanitizer catches
// a load on either side.
//
// Input: byte 0 chooses case folding (bit 0) and the text's offset from a
// 64-byte boundary (bits 1-6); byte 1 the needle's length; byte 2 the start
// (byte 2 * 4, clamped to the text); then the needle, then the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "Ostrel/PwCache/Scan.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef POISON
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Scan = Ostrel::PwCache::Scan;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence at or after from, one position at a time.
std::size_t reference(const char* text, std::size_t len, std::string_view needle, bool fold, std::size_t from) {
  for (std::size_t p = from; p <= len && len - p >= needle.size(); ++p) {
    std::size_t j = 0;
    while (j < needle.size() && (fold ? lower(text[p + j]) == lower(needle[j]) : text[p + j] == needle[j])) ++j;
    if (j == needle.size()) return p;
  }
  return Scan::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool fold = data[0] & 1;
  const std::size_t offset = (data[0] >> 1) & 63;
  const std::size_t nlen = std::min<std::size_t>(data[1], size - 3);
  const std::string_view needle(reinterpret_cast<const char*>(data + 3), nlen);
  const std::size_t len = size - 3 - nlen;
  const std::size_t start = std::min<std::size_t>(static_cast<std::size_t>(data[2]) * 4, len);

  // A 64-byte aligned allocation ending with the text, offset bytes in.
  const std::size_t total = offset + len;
  char* mem = static_cast<char*>(::operator new (total, std::align_val_t{64}));
  char* text = mem + offset;
  std::memcpy(text, data + 3 + nlen, len);
  POISON(mem, offset);

  std::vector<Scan::Isa> isas;
  for (Scan::Isa i : {Scan::Isa::plain, Scan::Isa::sse2, Scan::Isa::avx2})
    if (Scan::supported(i)) isas.push_back(i);
  for (Scan::Isa isa : isas) {
    const Scan::Needle n(needle, fold, isa);
    // Every occurrence from the start on, as the search walks them.
    std::size_t from = start;
    for (int steps = 0; steps < 64; ++steps) {
      const std::size_t want = reference(text, len, needle, fold, from);
      if (n.find(text, len, from) != want) abort();
      if (want == Scan::npos || want >= len) break;
      from = want + 1;
    }
  }

  UNPOISON(mem, offset);
  ::operator delete (mem, std::align_val_t{64});
  return 0;
}
