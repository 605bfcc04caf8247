// Open-flag words from flag names, cached per combination.
//
// Two process-wide maps grow for the life of the process: CACHE (the names
// joined by FLAG_SEPARATOR, to the combined value) and CONSTANTS (a name to
// its value). Nothing is cached for a call that fails.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Fcntl {

inline constexpr char FLAG_SEPARATOR = '|';

// Bitwise OR of the named constants of Ostrel::Fcntl::Constants; 0 for no
// names. Throws std::runtime_error naming an unknown constant:
//   or_flags: there is no flag called "O_FOO" in Ostrel::Fcntl::Constants
long or_flags(const std::vector<std::string_view>& names);

// Read-only views of the two maps (for tests and diagnostics).
const std::map<std::string, long, std::less<>>& CACHE();
const std::map<std::string, long, std::less<>>& CONSTANTS();

}  // namespace Ostrel::Fcntl
