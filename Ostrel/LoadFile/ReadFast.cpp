#include "Ostrel/LoadFile/ReadFast.hpp"

#include <errno.h>
#include <unistd.h>

#include <stdexcept>

#include "Ostrel/Util/SysError.hpp"

namespace Ostrel::LoadFile::ReadFast {

namespace {
// The message is "Failed to read file: " (21 bytes) and the system's text.
[[noreturn]] void fail(int err) {
  ReadError e("Failed to read file: " + Util::errtext(err), err);
  errno = err;
  throw e;
}

// Reads into buffer[at, at+length) and trims the buffer to what arrived.
std::size_t read_at(int fd, std::string& buffer, std::size_t at, std::size_t length) {
  buffer.resize(at + length);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + at, length);
    if (n >= 0) {
      buffer.resize(at + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    int err = errno;
    buffer.resize(at);
    errno = err;
    fail(err);
  }
}
}  // namespace

std::size_t read_fast(int fd, std::string& buffer, std::size_t length, std::optional<std::size_t> offset) {
  if (!offset) {
    buffer.clear();
    return read_at(fd, buffer, 0, length);
  }
  if (*offset > buffer.size()) buffer.resize(*offset, '\0');
  return read_at(fd, buffer, *offset, length);
}

void read_all_fast(int fd, std::string& buffer) {
  while (read_at(fd, buffer, buffer.size(), READ_CHUNK) > 0) {
  }
}

}  // namespace Ostrel::LoadFile::ReadFast
