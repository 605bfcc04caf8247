// A block of 64 bytes is tested by comparing each probe byte of the needle
// with the 64 bytes that start at the probe's offset into the block, so that
// lane k of every compare speaks of the same candidate position block + k.
// The AND of the compares marks the candidates; a block without one costs a
// few loads, compares and one branch. A candidate is then compared in full.
// Every load stays inside the text: a block is scanned only when the whole
// needle fits at its last position, so no probe's load reaches past the
// end, and the rest goes to the plain loop (fewer than 64 positions). The
// AVX2 loop tests two blocks at a time while two fit.
//
// With fold, a probe that is a letter is compared after OR-ing 0x20 into
// the text byte: for a lower-case letter b, (x | 0x20) == b holds exactly
// for x == b and x == b - 0x20.
#include "Ostrel/PwCache/Scan.hpp"

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__x86_64__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
struct GlibcCpuidFeature {
  unsigned int cpuid[4];   // eax, ebx, ecx, edx as the processor reports them
  unsigned int active[4];  // the same, only what may be used
};
extern "C" const GlibcCpuidFeature* __x86_get_cpuid_feature_leaf(unsigned int record);
#endif

namespace Ostrel::PwCache::Scan {

namespace {

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Every position from `from` on, one at a time; memchr finds the first byte
// when it cannot fold.
std::size_t scan_plain(const Needle& n, const char* h, std::size_t len, std::size_t from) {
  const std::size_t m = n.size();
  if (from > len || len - from < m) return npos;
  const std::size_t last = len - m;  // the last position a match can start at
  const Probes& pr = n.probes();
  if (pr.fold[0] == 0) {
    for (std::size_t p = from; p <= last;) {
      const void* hit = ::memchr(h + p, pr.byte[0], last - p + 1);
      if (!hit) return npos;
      p = static_cast<std::size_t>(static_cast<const char*>(hit) - h);
      if (n.matches_at(h, p)) return p;
      ++p;
    }
    return npos;
  }
  for (std::size_t p = from; p <= last; ++p)
    if (n.matches_at(h, p)) return p;
  return npos;
}

// The candidates of a block, lowest position first, compared in full.
inline std::size_t first_match(const Needle& n, const char* h, std::size_t block, std::uint64_t mask) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t p = block + static_cast<std::size_t>(std::countr_zero(mask));
    if (n.matches_at(h, p)) return p;
  }
  return npos;
}

#if defined(__x86_64__)

// The hot loops: from block i on (up to block `last`, the last whose loads
// stay inside the text), the first block that holds a candidate, with its
// candidates in mask; or the first block not scanned (past last). They call
// nothing, so that the probe vectors stay in registers.

template <bool Fold>
inline __m128i probe16(const char* at, __m128i byte, __m128i fold) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (Fold) v = _mm_or_si128(v, fold);
  return _mm_cmpeq_epi8(v, byte);
}

template <int N, bool Fold>
inline __m128i block16(const char* const* at, std::size_t i, const __m128i* byte, const __m128i* fold) {
  __m128i e = probe16<Fold>(at[0] + i, byte[0], fold[0]);
  if constexpr (N > 1) e = _mm_and_si128(e, probe16<Fold>(at[1] + i, byte[1], fold[1]));
  if constexpr (N > 2) e = _mm_and_si128(e, probe16<Fold>(at[2] + i, byte[2], fold[2]));
  return e;
}

inline std::uint64_t bits16(__m128i e) { return static_cast<std::uint32_t>(_mm_movemask_epi8(e)); }

template <int N, bool Fold>
[[gnu::noinline]] std::size_t next_sse2(const Probes& pr, const char* h, std::size_t i, std::size_t last,
                                        std::uint64_t& mask) {
  __m128i byte[3], fold[3];
  const char* at[3];
  for (int k = 0; k < 3; ++k) {
    byte[k] = _mm_set1_epi8(static_cast<char>(pr.byte[k]));
    fold[k] = _mm_set1_epi8(static_cast<char>(pr.fold[k]));
    at[k] = h + pr.at[k];
  }
  for (; i <= last; i += 64) {
    const __m128i e0 = block16<N, Fold>(at, i, byte, fold);
    const __m128i e1 = block16<N, Fold>(at, i + 16, byte, fold);
    const __m128i e2 = block16<N, Fold>(at, i + 32, byte, fold);
    const __m128i e3 = block16<N, Fold>(at, i + 48, byte, fold);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3))) != 0) {
      mask = bits16(e0) | bits16(e1) << 16 | bits16(e2) << 32 | bits16(e3) << 48;
      return i;
    }
  }
  return i;
}

template <bool Fold>
[[gnu::target("avx2")]] inline __m256i probe32(const char* at, __m256i byte, __m256i fold) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  if constexpr (Fold) v = _mm256_or_si256(v, fold);
  return _mm256_cmpeq_epi8(v, byte);
}

template <int N, bool Fold>
[[gnu::target("avx2")]] inline __m256i block32(const char* const* at, std::size_t i, const __m256i* byte,
                                               const __m256i* fold) {
  __m256i e = probe32<Fold>(at[0] + i, byte[0], fold[0]);
  if constexpr (N > 1) e = _mm256_and_si256(e, probe32<Fold>(at[1] + i, byte[1], fold[1]));
  if constexpr (N > 2) e = _mm256_and_si256(e, probe32<Fold>(at[2] + i, byte[2], fold[2]));
  return e;
}

// The candidates of 64 positions, lowest first.
[[gnu::target("avx2")]] inline std::uint64_t bits32(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

template <int N, bool Fold>
[[gnu::target("avx2"), gnu::noinline]] std::size_t next_avx2(const Probes& pr, const char* h, std::size_t i,
                                                             std::size_t last, std::uint64_t& mask) {
  __m256i byte[3], fold[3];
  const char* at[3];
  for (int k = 0; k < 3; ++k) {
    byte[k] = _mm256_set1_epi8(static_cast<char>(pr.byte[k]));
    fold[k] = _mm256_set1_epi8(static_cast<char>(pr.fold[k]));
    at[k] = h + pr.at[k];
  }
  // Two blocks per test while two fit (about a tenth faster than one),
  // then one.
  for (; last >= 64 && i <= last - 64; i += 128) {
    const __m256i a0 = block32<N, Fold>(at, i, byte, fold);
    const __m256i a1 = block32<N, Fold>(at, i + 32, byte, fold);
    const __m256i b0 = block32<N, Fold>(at, i + 64, byte, fold);
    const __m256i b1 = block32<N, Fold>(at, i + 96, byte, fold);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(b0, b1));
    if (!_mm256_testz_si256(any, any)) {
      mask = bits32(a0, a1);
      if (mask != 0) return i;
      mask = bits32(b0, b1);
      return i + 64;
    }
  }
  for (; i <= last; i += 64) {
    const __m256i a0 = block32<N, Fold>(at, i, byte, fold);
    const __m256i a1 = block32<N, Fold>(at, i + 32, byte, fold);
    const __m256i any = _mm256_or_si256(a0, a1);
    if (!_mm256_testz_si256(any, any)) {
      mask = bits32(a0, a1);
      return i;
    }
  }
  return i;
}

// Blocks while they fit, the plain loop for the rest. The first block
// starts at the 64-byte boundary at or before `from` (when that is inside the
// text), so that the blocks' first loads do not straddle cache lines; its
// candidates before `from` are dropped.
template <auto Next>
std::size_t scan_blocks(const Needle& n, const char* h, std::size_t len, std::size_t from) {
  const std::size_t reach = 64 + n.size() - 1;  // bytes a block's loads cover
  if (len < reach || from > len - reach) return scan_plain(n, h, len, from);
  const std::size_t last = len - reach;
  const std::size_t behind = reinterpret_cast<std::uintptr_t>(h + from) % 64;
  std::size_t i = from - std::min(from, behind);
  while (i <= last) {
    std::uint64_t mask = 0;
    i = Next(n.probes(), h, i, last, mask);
    if (i > last) break;
    if (i < from) mask &= ~std::uint64_t{0} << (from - i);
    if (const std::size_t p = first_match(n, h, i, mask); p != npos) return p;
    i += 64;
  }
  return scan_plain(n, h, len, std::max(i, from));
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
// The C library examined the processor before main and keeps what it found
// (the interface of <sys/platform/x86.h>, whose helpers do not compile as
// C++ with every compiler): leaf 7 is its record 1, and AVX2 is bit 5 of
// that record's ebx word among the usable features (those the system saves
// the state of). Asking the compiler's run-time instead links its own
// examination into every start of the program: a dozen cpuid instructions,
// each a trap to the hypervisor on a virtual machine (about 50 us measured).
bool has_avx2() { return (__x86_get_cpuid_feature_leaf(1)->active[1] >> 5) & 1U; }
#else
bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();  // the check may run before the run-time's own constructor
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

using KernelFn = std::size_t (*)(const Needle&, const char*, std::size_t, std::size_t);

// Chosen by branches rather than from a table of pointers, which would cost
// start-up relocations.
template <bool Fold>
KernelFn sse2_kernel(int probes) {
  return probes == 1   ? scan_blocks<next_sse2<1, Fold>>
         : probes == 2 ? scan_blocks<next_sse2<2, Fold>>
                       : scan_blocks<next_sse2<3, Fold>>;
}
template <bool Fold>
KernelFn avx2_kernel(int probes) {
  return probes == 1   ? scan_blocks<next_avx2<1, Fold>>
         : probes == 2 ? scan_blocks<next_avx2<2, Fold>>
                       : scan_blocks<next_avx2<3, Fold>>;
}

#endif  // __x86_64__

}  // namespace

bool supported(Isa isa) {
  switch (isa) {
    case Isa::plain: return true;
#if defined(__x86_64__)
    case Isa::sse2: return true;
    case Isa::avx2: return has_avx2();
#else
    case Isa::sse2:
    case Isa::avx2: return false;
#endif
  }
  return false;
}

Isa best() {
  if (supported(Isa::avx2)) return Isa::avx2;
  if (supported(Isa::sse2)) return Isa::sse2;
  return Isa::plain;
}

Needle::Needle(std::string_view needle, bool fold) : Needle(needle, fold, best()) {}

Needle::Needle(std::string_view needle, bool fold, Isa isa)
    : bytes_(needle), fold_(fold), isa_(supported(isa) ? isa : best()), kernel_(scan_plain) {
  if (fold_)
    for (char& c : bytes_) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  const std::size_t m = bytes_.size();
  probes_.count = m >= 3 ? 3 : static_cast<int>(m);
  if (m == 2) probes_.at[1] = 1;
  if (m == 3) {
    probes_.at[1] = 1;
    probes_.at[2] = 2;
  }
  if (m >= 4) {
    probes_.at[1] = m - 3;
    probes_.at[2] = m - 2;
  }
  for (int k = 0; k < probes_.count; ++k) {
    const unsigned char b = static_cast<unsigned char>(bytes_[probes_.at[k]]);
    probes_.byte[k] = b;
    probes_.fold[k] = (fold_ && b >= 'a' && b <= 'z') ? 0x20 : 0;
  }
  if (probes_.count == 0) isa_ = Isa::plain;
#if defined(__x86_64__)
  if (isa_ == Isa::sse2) kernel_ = fold_ ? sse2_kernel<true>(probes_.count) : sse2_kernel<false>(probes_.count);
  if (isa_ == Isa::avx2) kernel_ = fold_ ? avx2_kernel<true>(probes_.count) : avx2_kernel<false>(probes_.count);
#endif
}

bool Needle::matches_at(const char* hay, std::size_t at) const {
  const std::size_t m = bytes_.size();
  if (!fold_) return ::memcmp(hay + at, bytes_.data(), m) == 0;
  for (std::size_t j = 0; j < m; ++j)
    if (ascii_lower(static_cast<unsigned char>(hay[at + j])) != static_cast<unsigned char>(bytes_[j])) return false;
  return true;
}

std::size_t Needle::find(const char* hay, std::size_t len, std::size_t from) const {
  if (from > len) return npos;
  if (bytes_.empty()) return from;
  return kernel_(*this, hay, len, from);
}

}  // namespace Ostrel::PwCache::Scan
