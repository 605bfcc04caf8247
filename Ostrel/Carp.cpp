// The trace is a list of return addresses (backtrace(3)): symbol names would
// need the dynamic symbol table and a demangler, and an address is enough to
// find the frame with addr2line against the shipped binary.
#include "Ostrel/Carp.hpp"

#include <execinfo.h>

#include <cstdio>

namespace Ostrel::Carp {

namespace {
constexpr int kMaxFrames = 16;
}

std::string safe_longmess(std::string_view message) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::string out(message);
  out += " at";
  // Frame 0 is this function itself.
  for (int i = 1; i < n; ++i) {
    char buf[2 + 2 * sizeof(void*) + 2];
    std::snprintf(buf, sizeof buf, " %p", frames[i]);
    out += buf;
  }
  if (n <= 1) out += " (no trace)";
  return out;
}

}  // namespace Ostrel::Carp
