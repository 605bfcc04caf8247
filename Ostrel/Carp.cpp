// The trace is a list of return addresses (backtrace(3)): symbol names would
// need a symbol table and a demangler, and an address is enough to find the
// frame with addr2line against the shipped binary. Every address inside the
// executable is written relative to its ELF header (exe+0x...), whether it
// was loaded at a fixed address (-static) or a random one (a test binary).
#include "Ostrel/Carp.hpp"

#include <execinfo.h>

#include <cstdint>
#include <cstdio>

// Set by the linker: the first byte of the executable's ELF header (its load
// address) and the end of its data.
extern "C" const char __ehdr_start[];
extern "C" char _end[];

namespace Ostrel::Carp {

namespace {
constexpr int kMaxFrames = 16;

void append_address(std::string& out, void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(__ehdr_start);
  const auto end = reinterpret_cast<std::uintptr_t>(_end);
  char buf[48];
  if (a >= base && a < end)
    std::snprintf(buf, sizeof buf, "%sexe+0x%jx", out.empty() ? "" : " ", static_cast<std::uintmax_t>(a - base));
  else
    std::snprintf(buf, sizeof buf, "%s%p", out.empty() ? "" : " ", address);
  out += buf;
}
}  // namespace

std::string call_trace(int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  // Frame 0 is this function itself.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) append_address(out, frames[i]);
  return out;
}

std::string safe_longmess(std::string_view message) {
  std::string trace = call_trace(1);
  std::string out(message);
  out += " at ";
  out += trace.empty() ? "(no trace)" : trace;
  return out;
}

}  // namespace Ostrel::Carp
