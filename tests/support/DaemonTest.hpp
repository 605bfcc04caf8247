// What the end-to-end test files of the daemon start with: the skip that
// says why a case cannot run, a started bed of this build tree, and the
// suites run once for each kind of system crontab. Only the test binary
// includes this (it defines OSTREL_BUILD_DIR).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/DaemonFixture.hpp"

#define SKIP_UNLESS_BED_OF(kind)                                                                              \
  do {                                                                                                        \
    if (auto why = ::Ostrel::Test::Otwrapd::Bed::skip_reason(OSTREL_BUILD_DIR, (kind))) GTEST_SKIP() << *why; \
  } while (0)
#define SKIP_UNLESS_BED() SKIP_UNLESS_BED_OF(::Ostrel::Test::Otwrapd::Kind::Debian)

namespace Ostrel::Test::Otwrapd {

// A bed of the kind with the daemon started standalone with these extra
// options.
inline std::unique_ptr<Bed> started(Kind kind, std::vector<std::string> args = {}) {
  auto bed = std::make_unique<Bed>(OSTREL_BUILD_DIR, kind);
  bed->start(std::move(args));
  return bed;
}
inline std::unique_ptr<Bed> started(std::vector<std::string> args = {}) {
  return started(Kind::Debian, std::move(args));
}

// A suite run once for each kind of system crontab: the test's name ends in
// /Debian or /Cronie, and started() and bed() make the world of the kind.
//   KIND_SUITE(OtwrapdSave);
//   TEST_P(OtwrapdSave, Something) { SKIP_UNLESS_KIND(); auto bed = started(); ... }
class KindTest : public testing::TestWithParam<Kind> {
 protected:
  Kind kind() const { return GetParam(); }
  std::unique_ptr<Bed> started(std::vector<std::string> args = {}) const {
    return Otwrapd::started(kind(), std::move(args));
  }
  std::unique_ptr<Bed> bed() const { return std::make_unique<Bed>(OSTREL_BUILD_DIR, kind()); }
};

inline std::string kind_test_name(const testing::TestParamInfo<Kind>& info) {
  return std::string(kind_name(info.param));
}

#define SKIP_UNLESS_KIND() SKIP_UNLESS_BED_OF(kind())
#define KIND_SUITE(suite)                                                                    \
  class suite : public ::Ostrel::Test::Otwrapd::KindTest {};                                 \
  INSTANTIATE_TEST_SUITE_P(Kinds, suite, testing::ValuesIn(::Ostrel::Test::Otwrapd::kKinds), \
                           ::Ostrel::Test::Otwrapd::kind_test_name)

}  // namespace Ostrel::Test::Otwrapd
