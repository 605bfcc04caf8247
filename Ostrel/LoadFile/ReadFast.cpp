// A read of up to READ_CHUNK bytes into a string that has no room for them
// goes through one process-wide scratch buffer, allocated once and never
// zero-filled, and only the bytes that arrived are appended. Growing the
// string by a whole chunk first would allocate and zero 256 KiB for every
// small file (and reallocate a large one at every step); the scratch buffer
// costs a copy of what was read and only the pages a read touches.
#include "Ostrel/LoadFile/ReadFast.hpp"

#include <errno.h>
#include <unistd.h>

#include <stdexcept>

#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/SysError.hpp"

namespace Ostrel::LoadFile::ReadFast {

namespace {
// The message is "Failed to read file: " and the system's text.
[[noreturn]] void fail(int err) {
  ReadError e("Failed to read file: " + Util::errtext(err), err);
  errno = err;
  throw e;
}

char* scratch() {
  static char* const buf = new char[READ_CHUNK];  // lives for the process
  return buf;
}

// Reads into buffer[at, at+length) and trims the buffer to what arrived
// (to at when the read fails).
std::size_t read_at(int fd, std::string& buffer, std::size_t at, std::size_t length) {
  if (length <= READ_CHUNK && buffer.capacity() < at + length) {
    buffer.resize(at);
    const std::size_t n = read_into(fd, scratch(), length);
    buffer.append(scratch(), n);
    return n;
  }
  buffer.resize(at + length);
  try {
    const std::size_t n = read_into(fd, buffer.data() + at, length);
    buffer.resize(at + n);
    return n;
  } catch (...) {
    buffer.resize(at);
    throw;
  }
}
}  // namespace

// Retried on EINTR; throws for any other failure.
std::size_t read_into(int fd, char* dest, std::size_t length) {
  for (;;) {
    ssize_t n = ::read(fd, dest, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail(errno);
  }
}

std::size_t read_fast(int fd, std::string& buffer, std::size_t length, std::optional<std::size_t> offset) {
  if (!offset) {
    buffer.clear();
    return read_at(fd, buffer, 0, length);
  }
  if (*offset > buffer.size()) buffer.resize(*offset, '\0');
  return read_at(fd, buffer, *offset, length);
}

void read_all_fast(int fd, std::string& buffer) {
  if (const int err = Util::read_all(fd, buffer); err != 0) fail(err);
}

}  // namespace Ostrel::LoadFile::ReadFast
