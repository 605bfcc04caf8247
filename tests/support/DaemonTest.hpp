// What both end-to-end test files of the daemon start with: the skip that
// says why a case cannot run, and a started bed of this build tree. Only the
// test binary includes this (it defines OSTREL_BUILD_DIR).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/DaemonFixture.hpp"

#define SKIP_UNLESS_BED()                                                                             \
  do {                                                                                                \
    if (auto why = ::Ostrel::Test::Otwrapd::Bed::skip_reason(OSTREL_BUILD_DIR)) GTEST_SKIP() << *why; \
  } while (0)

namespace Ostrel::Test::Otwrapd {

// A bed with the daemon started standalone with these extra options.
inline std::unique_ptr<Bed> started(std::vector<std::string> args = {}) {
  auto bed = std::make_unique<Bed>(OSTREL_BUILD_DIR);
  bed->start(std::move(args));
  return bed;
}

}  // namespace Ostrel::Test::Otwrapd
