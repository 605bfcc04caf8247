// The substring search under the password-file search. Its needles are short
// (":0" for the superuser's uid, "\n<name>:" for a login name), and the C
// library's memmem steps through the text one byte at a time for them. This
// one tests 64 bytes at a time: up to three of the needle's bytes, each
// compared at its own offset across the block with vector compares, and only
// the positions where all of them agree are compared in full. SSE2 is the
// x86-64 baseline; AVX2 is used when the processor has it (checked once, at
// the first search). Other machines, and the last few bytes of a text, get a
// plain loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Ostrel::PwCache::Scan {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The ways a needle can be searched for. plain is the byte loop every
// machine has; sse2 and avx2 the block scans.
enum class Isa { plain, sse2, avx2 };

// Whether this process can run isa; the best one it can.
bool supported(Isa isa);
Isa best();

// What the block scans test: offsets into the needle of up to three bytes
// (all of a short needle; of a longer one the first and the two before the
// last: a login name's "\n" and ":" say little about the name and its last
// letters a lot, a uid's last digits likewise), those bytes, and for each
// the bit that folds a letter to lower case (0 when not folding).
struct Probes {
  std::size_t at[3] = {0, 0, 0};
  unsigned char byte[3] = {0, 0, 0};
  unsigned char fold[3] = {0, 0, 0};
  int count = 0;
};

// A needle prepared for searching. With fold, ASCII letters match in either
// case (the needle may be given in any case).
class Needle {
 public:
  // Uses best() unless told otherwise; an isa the processor lacks gives best().
  Needle(std::string_view needle, bool fold);
  Needle(std::string_view needle, bool fold, Isa isa);

  // The offset of the first occurrence in hay[from, len), or npos. An empty
  // needle occurs at from (while from <= len).
  std::size_t find(const char* hay, std::size_t len, std::size_t from = 0) const;

  // Whether the needle occurs at hay[at]; hay[at, at + size()) must be text.
  bool matches_at(const char* hay, std::size_t at) const;

  std::size_t size() const { return bytes_.size(); }
  Isa isa() const { return isa_; }
  const Probes& probes() const { return probes_; }

 private:
  using Kernel = std::size_t (*)(const Needle&, const char*, std::size_t, std::size_t);

  std::string bytes_;  // lower-cased under fold
  bool fold_;
  Isa isa_;
  Probes probes_;
  Kernel kernel_;
};

}  // namespace Ostrel::PwCache::Scan
