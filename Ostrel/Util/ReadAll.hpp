// Reads a descriptor to its end into a string with read(2), retrying reads
// that a signal interrupted: the one read-to-end loop of the program.
//
// Small inputs (a daemon's answer, a status file) land in a stack buffer
// first, so no heap pages are allocated and zero-filled for room they never
// use; once the string has room of its own, reads go straight into it and it
// grows geometrically, so a huge input costs time linear in its length.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace Ostrel::Util {

// Bytes asked for per read while the string has no room of its own.
inline constexpr std::size_t READ_ALL_STACK_CHUNK = 16384;

// Appends to text what fd gives until end of input or until max bytes were
// appended. Returns 0 then, or the errno of the first read that failed
// (errno is left so too); the bytes that came before a failure stay in text.
int read_all(int fd, std::string& text, std::size_t max = std::numeric_limits<std::size_t>::max());

}  // namespace Ostrel::Util
