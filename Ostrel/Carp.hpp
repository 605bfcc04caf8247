// Call-trace helper: a message extended with the return addresses of the
// calls that led to it.
#pragma once

#include <string>
#include <string_view>

namespace Ostrel::Carp {

// The return addresses of the callers, innermost first, separated by
// spaces, leaving out this function and the `skip` frames above it. An
// address inside the program is written as its offset in the executable
// ("exe+0x3103b", what addr2line -e wants, whatever the load address), any
// other as the address itself.
std::string call_trace(int skip = 0);

// "<message> at <call_trace of the caller>".
std::string safe_longmess(std::string_view message);

}  // namespace Ostrel::Carp
