// What every end-to-end test file of the command starts with: the harness of
// this build tree, made once, and the skip that says why a case cannot run.
// Only the test binary includes this (it defines OSTREL_BUILD_DIR).
#pragma once

#include <gtest/gtest.h>

#include "tests/support/E2E.hpp"

namespace Ostrel::Test::E2E {

inline const Harness& harness() {
  static const Harness h(OSTREL_BUILD_DIR);
  return h;
}

}  // namespace Ostrel::Test::E2E

#define SKIP_UNLESS_E2E()                                                              \
  do {                                                                                 \
    if (auto why = ::Ostrel::Test::E2E::harness().skip_reason()) GTEST_SKIP() << *why; \
  } while (0)
