// Fixture files for the account-lookup tests: a private directory under /tmp
// holding a password and a shadow file with chosen modification times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "tests/support/FixtureDir.hpp"
#include "tests/support/LogCapture.hpp"

namespace Ostrel::PwTest {

class TempDir : public Ostrel::Test::FixtureDir {
 public:
  std::string file(std::string_view name) const { return *this / name; }

  // Writes name with content and, when mtime is non-zero, that modification time.
  std::string write(std::string_view name, std::string_view content, time_t mtime = 0) const {
    const std::string p = FixtureDir::write(name, content);
    if (mtime != 0) set_mtime(p, mtime);
    return p;
  }

  static void set_mtime(const std::string& p, time_t mtime) {
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat " + p);
  }
};

// Collects the logger's lines instead of writing them to standard error.
using CaptureLog = Ostrel::Test::LogCapture;

}  // namespace Ostrel::PwTest
