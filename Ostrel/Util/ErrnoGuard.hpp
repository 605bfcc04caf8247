// Puts errno back to what it was when the guard was made, when the scope
// ends normally or by an exception: for operations that must not disturb
// their caller's errno.
#pragma once

#include <errno.h>

namespace Ostrel::Util {

struct ErrnoGuard {
  int saved = errno;
  ErrnoGuard() = default;
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;
  ~ErrnoGuard() { errno = saved; }
};

}  // namespace Ostrel::Util
