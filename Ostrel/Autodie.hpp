// read(2) and write(2) that retry on EINTR and throw on any other failure.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): sysread_sigguard (the daemon
// client's stream mode reads under its inactivity deadline instead).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Ostrel::Autodie {

// Replaces buffer with up to max bytes read; returns the count, 0 at end.
std::size_t sysread_sigguard(int fd, std::string& buffer, std::size_t max);
// Writes the whole buffer.
void syswrite_sigguard(int fd, std::string_view buffer);

}  // namespace Ostrel::Autodie
