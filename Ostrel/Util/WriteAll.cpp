/*
 * Sends a buffer in as many writes as it takes, dropping the written part from the front of the
 * view each time.
 */
#include "Ostrel/Util/WriteAll.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace Ostrel::Util {

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace Ostrel::Util
