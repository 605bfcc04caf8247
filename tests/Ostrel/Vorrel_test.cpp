/*
 * Checks how the real system binary is found when its name may have been taken over by a link to
 * this program. The fixture builds a small tree with bin and lib, and the cases fill bin with
 * plain files, links and numbered relink copies before asking for "crontab". The last two cases
 * test the helpers that read a copy's number and compare two numbers.
 */
#include "Ostrel/Vorrel.hpp"

#include <gtest/gtest.h>

#include "tests/support/FixtureDir.hpp"

using Ostrel::Test::FixtureDir;
using Ostrel::Vorrel::_compare_decimal;
using Ostrel::Vorrel::_get_system_binary;
using Ostrel::Vorrel::_relink_generation;
using Ostrel::Vorrel::get_system_binary;

namespace {

// A stand-in for ROOT_BIN with this program installed elsewhere as vorrel_crontab.
class SystemBinary : public testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("bin");
    dir.mkdir("lib");
    // The file name matters: links to it count as links to this program, while a link to
    // lib/cron-real does not.
    self = dir.write("lib/vorrel_crontab", "#!self\n", 0755);
  }
  std::string bin() const { return dir / "bin"; }
  void link_to_self() const { dir.symlink("bin/crontab", self); }
  void copy(std::string_view name, unsigned mode = 0755) const { dir.write("bin/" + std::string(name), "x", mode); }

  FixtureDir dir;
  std::string self;
};

TEST_F(SystemBinary, PlainFileIsReturnedWhateverElseTheDirectoryHolds) {
  copy("crontab");
  // This copy is a decoy: relink copies play no part while the name itself is a plain file.
  copy("crontab.relink.9");
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), bin() + "/crontab");
}

TEST_F(SystemBinary, NothingWhenMissingOrNotExecutable) {
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), std::nullopt);
  copy("crontab", 0644);
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), std::nullopt);
  // No directory at all gives nothing, just like a missing binary.
  EXPECT_EQ(get_system_binary(std::nullopt), std::nullopt);
}

TEST_F(SystemBinary, LinkNotToThisProgramIsReturnedAsTheLink) {
  std::string other = dir.write("lib/cron-real", "x", 0755);
  dir.symlink("bin/crontab", other);
  copy("crontab.relink.4");
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), bin() + "/crontab");
}

TEST_F(SystemBinary, RelativeVorrelTargetWithoutSlashIsNotThisProgram) {
  copy("vorrel_crontab");
  // The target exists and has the right name, but without a slash before it the link counts as
  // foreign and is returned itself.
  dir.symlink("bin/crontab", "vorrel_crontab");
  copy("crontab.relink.4");
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), bin() + "/crontab");
}

TEST_F(SystemBinary, LinkToThisProgramRunsTheNewestRelinkedCopy) {
  link_to_self();
  for (auto n : {"crontab.relink.3", "crontab.relink.12", "crontab.relink.7"}) copy(n);
  // Numeric order picks 12; in text order "7" would come last.
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), bin() + "/crontab.relink.12");
}

// The newest copy is chosen first and tested for execution afterwards, so 12 wins and fails, and
// the usable 7 is not tried.
TEST_F(SystemBinary, NewestCopyNotExecutableGivesNothingWithoutFallBack) {
  link_to_self();
  copy("crontab.relink.3");
  copy("crontab.relink.12", 0644);
  copy("crontab.relink.7");
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), std::nullopt);
}

TEST_F(SystemBinary, LinkToThisProgramWithoutCopiesGivesNothing) {
  link_to_self();
  // None of these three names ends in ".relink." plus digits, so there is no candidate.
  copy("crontab.relink.");
  copy("crontab.relink.5.bak");
  copy("crontab-relink-5");
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), std::nullopt);
}

TEST_F(SystemBinary, GenerationsCompareAsNumbersOfAnyLength) {
  link_to_self();
  copy("crontab.relink.99");
  copy("crontab.relink.0");
  copy("old-crontab.relink.100000000000000000000001");  // not anchored at the start
  copy("crontab.relink.000100");
  // The winning number does not fit in 64 bits, and 000100 counts as 100.
  EXPECT_EQ(_get_system_binary(bin(), "crontab"), bin() + "/old-crontab.relink.100000000000000000000001");
}

TEST_F(SystemBinary, ZeroIsReplacedByAnyLaterCopy) {
  link_to_self();
  copy("crontab.relink.0");
  copy("crontab.relink.00");
  // Whatever the listing order, a zero choice gives way: both are zero here,
  // so either may win, but one of them must.
  auto got = _get_system_binary(bin(), "crontab");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bin() + "/crontab.relink.0" || *got == bin() + "/crontab.relink.00") << *got;
}

// The digits must run to the end of the name. Text in front of "crontab" is allowed, and case
// matters.
TEST(RelinkGeneration, CapturesTheDigitsThatEndTheName) {
  struct Case {
    std::string_view entry;
    std::optional<std::string_view> digits;
  };
  const Case cases[] = {
      {"crontab.relink.12", "12"},       {"xcrontab.relink.3", "3"},          {"crontab.relink.crontab.relink.5", "5"},
      {"crontab.relink.", std::nullopt}, {"crontab.relink.5a", std::nullopt}, {"crontab.relink5", std::nullopt},
      {"crontab", std::nullopt},         {"Crontab.relink.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(_relink_generation(c.entry, "crontab"), c.digits);
  }
}

TEST(CompareDecimal, OrdersByValue) {
  EXPECT_LT(_compare_decimal("7", "12"), 0);
  EXPECT_GT(_compare_decimal("12", "7"), 0);
  EXPECT_EQ(_compare_decimal("007", "7"), 0);
  EXPECT_EQ(_compare_decimal("0", "000"), 0);
  // Twenty digits against twenty-one: the longer number is larger although its first digit is
  // smaller.
  EXPECT_LT(_compare_decimal("99999999999999999999", "100000000000000000000"), 0);
}

}  // namespace
