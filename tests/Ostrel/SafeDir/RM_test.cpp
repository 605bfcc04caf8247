/*
 * Tests the removal of a directory with all it holds. The result is true only when a directory was
 * removed: a plain file stays and gives false, as does a missing path.
 */
#include "Ostrel/SafeDir/RM.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/FixtureDir.hpp"

using Ostrel::SafeDir::RM::safermdir;

namespace {
bool exists(const std::string& p) {
  struct stat st;
  // Does not follow links, so a leftover dangling link would still be noticed.
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

TEST(SafeRmdir, AFileIsLeftAlone) {
  Ostrel::Test::FixtureDir fx;
  std::string f = fx.write("f", "keep");
  EXPECT_FALSE(safermdir(f));
  EXPECT_TRUE(exists(f));
  EXPECT_FALSE(safermdir(fx / "missing"));
}

TEST(SafeRmdir, AnEmptyDirectory) {
  Ostrel::Test::FixtureDir fx;
  std::string d = fx.mkdir("d");
  EXPECT_TRUE(safermdir(d));
  EXPECT_FALSE(exists(d));
}

TEST(SafeRmdir, ATreeGoesButNothingOutsideItThroughLinks) {
  Ostrel::Test::FixtureDir fx;
  std::string outside = fx.mkdir("outside");
  fx.write("outside/precious", "x");
  std::string d = fx.mkdir("d");
  fx.write("d/a", "1");
  fx.write("d/.hidden", "2");
  fx.mkdir("d/sub");
  fx.write("d/sub/b", "3");
  fx.mkdir("d/sub/deeper", 0700);
  // A read-only file can still go, since unlinking needs write permission on its directory.
  fx.write("d/sub/deeper/c", "4", 0400);
  fx.mkdir("d/sub/empty");
  // Links at two depths: each must be removed as a name, without entering its target.
  fx.symlink("d/sub/to_outside", outside);
  fx.symlink("d/z_to_outside", outside);
  EXPECT_TRUE(safermdir(d));
  EXPECT_FALSE(exists(d));
  EXPECT_TRUE(exists(fx / "outside/precious"));
}
