/*
 * Turns failed system calls into exceptions: each function either completes or throws
 * std::runtime_error with the operation's name and the error text.
 */
#include "Ostrel/Autodie.hpp"

#include <errno.h>
#include <unistd.h>

#include <stdexcept>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel::Autodie {

std::size_t sysread_sigguard(int fd, std::string& buffer, std::size_t max) {
  buffer.resize(max);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), max);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // Saved at once, since the string work below could change errno before the message is built.
    const int err = errno;
    buffer.clear();
    throw std::runtime_error("read: " + Util::errtext(err));
  }
}

void syswrite_sigguard(int fd, std::string_view buffer) {
  if (!Util::write_all(fd, buffer)) throw std::runtime_error("write: " + Util::errtext(errno));
}

}  // namespace Ostrel::Autodie
