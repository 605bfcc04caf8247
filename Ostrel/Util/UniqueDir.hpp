// Owns one directory stream (opendir, fdopendir) and closes it in one place,
// keeping errno like UniqueFd.
#pragma once

#include <dirent.h>

#include <memory>

#include "Ostrel/Util/ErrnoGuard.hpp"

namespace Ostrel::Util {

struct DirCloser {
  void operator()(DIR* d) const noexcept {
    ErrnoGuard keep;
    ::closedir(d);
  }
};

using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace Ostrel::Util
