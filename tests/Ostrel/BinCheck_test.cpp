/*
 * Checks the self-test switches: comparing a version file with the expected version, and
 * extracting the resident set size from a process status file. The helpers take a path and append
 * their report to a string, so fixture files stand in for the installed ones. The last test goes
 * through process(), which picks the helper from the command-line switch and prints to standard
 * output.
 */
#include "Ostrel/BinCheck.hpp"

#include <errno.h>
#include <gtest/gtest.h>


#include "tests/support/FixtureDir.hpp"

using namespace Ostrel::BinCheck;
using Ostrel::Test::FixtureDir;

namespace {

TEST(BinCheck, MatchingVersionFilePasses) {
  FixtureDir dir;
  // The number is compared, not the text: a trailing zero, a leading blank and words after the
  // number all still give 5.042.
  for (std::string_view text : {"5.042\n", "5.0420", " 5.042 (installed 2026-12-20)\n"}) {
    SCOPED_TRACE(text);
    std::string out;
    EXPECT_EQ(_bincheck(dir.write("VERSION", text), out), 0);
    EXPECT_EQ(out, "bincheck ok\n");
  }
}

TEST(BinCheck, OtherVersionReportsItAndFails) {
  FixtureDir dir;
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  // "5.04" guards against accepting a mere prefix of 5.042. The text is reported without its
  // newline, and an empty file reports an empty version, unlike a missing file, which reports
  // "none".
  const Case cases[] = {{"5.036\n", "5.036"}, {"5.04\n", "5.04"}, {"five\n", "five"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    try {
      _bincheck(dir.write("VERSION", c.text), out);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FAILED\n");
    }
    EXPECT_EQ(out, "found version " + std::string(c.shown) + "\n");
  }
}

TEST(BinCheck, MissingVersionFileFailsWithItsErrno) {
  FixtureDir dir;
  std::string out;
  // Cleared first, so the ENOENT seen below must come from this call.
  errno = 0;
  EXPECT_THROW(_bincheck(dir / "absent", out), std::runtime_error);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(out, "found version none\n");
}

TEST(BinCheck, VersionNumber) {
  EXPECT_EQ(_version_number("5.042"), 5.042);
  EXPECT_EQ(_version_number("\t5.0420\n"), 5.042);
  EXPECT_EQ(_version_number("5"), 5.0);
  // Without a number at the start there is no value at all, rather than 0.
  EXPECT_EQ(_version_number("v5"), std::nullopt);
  EXPECT_EQ(_version_number(""), std::nullopt);
}

TEST(BaseMem, ReportsEveryMarkedLineWithDigits) {
  FixtureDir dir;
  // The VmHWM line is passed over and the VmRSS line without digits yields nothing. The mark
  // counts even inside "xVmRSS:", where the first number, 12, is taken and 34 ignored. The last
  // line has no newline and must still be read.
  std::string status = dir.write("status",
                                 "Name:\tcrontab\n"
                                 "VmHWM:\t    2000 kB\n"
                                 "VmRSS:\t    1844 kB\n"
                                 "VmRSS:\n"
                                 "xVmRSS: 12 and 34\n"
                                 "VmRSS:\t 77");
  std::string out;
  EXPECT_EQ(_basemem(status, out), 0);
  EXPECT_EQ(out,
            "resident set (kB): 1844\n"
            "resident set (kB): 12\n"
            "resident set (kB): 77\n");
}

TEST(BaseMem, UnreadableStatusFileWritesNothing) {
  FixtureDir dir;
  std::string out;
  // An unreadable status file still counts as success: the result is 0 and only the report is
  // missing.
  EXPECT_EQ(_basemem(dir / "absent", out), 0);
  EXPECT_EQ(out, "");
}

TEST(BinCheckProcess, OnlyTheExactSwitchesAct) {
  for (auto arg : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                   std::optional<std::string_view>{"--basemem "}, std::optional<std::string_view>{"-l"},
                   std::optional<std::string_view>{"--BINCHECK"}}) {
    // No value means the argument was not one of the switches, which differs from a switch that
    // ran and returned 0. A trailing blank or upper case is enough to miss.
    EXPECT_EQ(process(arg), std::nullopt);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(process("--basemem"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The size varies from run to run, so only the text before it is compared.
  EXPECT_TRUE(out.starts_with("resident set (kB): ")) << out;
}

}  // namespace
