/*
 * Fills a string with kernel random bytes, asking getrandom again for the rest after a short read
 * or an interrupting signal.
 */
#include "Ostrel/Rand/Get.hpp"

#include <errno.h>
#include <sys/random.h>

#include "Ostrel/Util/SysError.hpp"

namespace Ostrel::Rand::Get {

std::string getranddata(std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::getrandom(out.data() + got, length - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so EIO stands in.
    Util::throw_syserr("getrandom", "", n < 0 ? errno : EIO);
  }
  return out;
}

}  // namespace Ostrel::Rand::Get
