/*
 * Appends a descriptor's data to a string, choosing before each read between a stack buffer and
 * the string's own spare capacity.
 */
#include "Ostrel/Util/ReadAll.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace Ostrel::Util {

int read_all(int fd, std::string& text, std::size_t max) {
  char small[READ_ALL_STACK_CHUNK];
  std::size_t len = text.size();
  // Capping max by the space left keeps len + max from wrapping around when max is the default.
  const std::size_t limit = len + std::min(max, text.max_size() - len);
  int err = 0;
  while (len < limit) {
    const std::size_t room = text.capacity() - len;
    ssize_t n;
    if (room >= READ_ALL_STACK_CHUNK) {
      // Room of its own (reserved, or left by the last growth): read in place.
      text.resize(text.capacity());
      n = ::read(fd, text.data() + len, std::min(room, limit - len));
      if (n > 0) len += static_cast<std::size_t>(n);
    } else {
      n = ::read(fd, small, std::min(sizeof small, limit - len));
      if (n > 0) {
        text.resize(len);
        text.append(small, static_cast<std::size_t>(n));
        len = text.size();
      }
    }
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  // Cuts off the filler that the in-place resize to full capacity left behind the last byte read.
  text.resize(len);
  if (err != 0) errno = err;
  return err;
}

}  // namespace Ostrel::Util
