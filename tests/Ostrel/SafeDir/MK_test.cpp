/*
 * Tests the creation of directory paths with their missing parents. A positive result counts the
 * directories made, or is 1 when the directory was already there; a refusal or failure gives 0 or
 * no value, mostly with a warning in the log. Each SafeMkdir test runs with the fixture directory
 * as current directory and umask 022, so relative paths and default modes have known results. The
 * raising form is checked last, for the path and error it carries.
 */
#include "Ostrel/SafeDir/MK.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/Logger.hpp"
#include "tests/support/FixtureDir.hpp"
#include "tests/support/LogCapture.hpp"

using Ostrel::SafeDir::MK::_has_dot_dot;
using Ostrel::SafeDir::MK::safemkdir;
using Ostrel::SafeDir::MK::safemkdir_or_die;

namespace {

// Works inside a fixture directory (relative paths are the point of most
// cases), with a known umask and the warnings captured.
class SafeMkdir : public testing::Test {
 protected:
  // The old directory must be read before the change, as TearDown needs it to go back.
  void SetUp() override {
    ASSERT_TRUE(::getcwd(old_cwd_, sizeof old_cwd_));
    ASSERT_EQ(::chdir(fx_.path().c_str()), 0);
    old_mask_ = ::umask(022);
  }
  // Runs before the members are destroyed, so the process has left the fixture directory by the
  // time fx_ ends.
  void TearDown() override {
    ::umask(old_mask_);
    ASSERT_EQ(::chdir(old_cwd_), 0);
  }
  std::size_t warnings() const { return log_.lines().size(); }

  // Follows symbolic links, unlike exists, so for a link it gives the mode of the target.
  static mode_t perms(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  Ostrel::Test::FixtureDir fx_;
  Ostrel::Test::LogCapture log_;
  char old_cwd_[4096];
  mode_t old_mask_ = 0;
};

// Adds n components named "d": "" with 3 gives "d/d/d", and "/t/" with 2 gives "/t/d/d". After a
// start without a final slash, the start's last name counts as a component of its own.
std::string repeat_components(std::string start, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) start += (start.empty() || start.back() == '/' ? "d" : "/d");
  return start;
}

}  // namespace

TEST(SafeMkdirDotDot, FindsOnlyWholeParentComponents) {
  struct Case {
    std::string_view path;
    int want;
  };
  // Only a component of exactly two dots counts; dots within a longer name do not.
  const Case cases[] = {
      {"..", 1},  {"a/../b", 1}, {"../a", 1},  {"a/..", 1}, {"/..", 1},     {"ab", 0}, {"..a", 0},
      {"a..", 0}, {"a/..b", 0},  {"a/b..", 0}, {"...", 0},  {"a/.../b", 0}, {".", 0},  {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(_has_dot_dot(c.path), c.want);
  }
}

TEST_F(SafeMkdir, RootAndTheCurrentDirectory) {
  EXPECT_EQ(safemkdir("/"), 1);
  EXPECT_EQ(safemkdir("."), 1);
  // Starts from a different mode, so that the change made through "." can be seen.
  ASSERT_EQ(::chmod(".", 0711), 0);
  EXPECT_EQ(safemkdir(".", "0700"), 1);
  EXPECT_EQ(perms("."), 0700u);
  EXPECT_EQ(safemkdir("./", "0750"), 1);
  EXPECT_EQ(perms("."), 0750u);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(SafeMkdir, MissingLevelsAreCreatedOutermostFirst) {
  std::vector<std::string> created;
  EXPECT_EQ(safemkdir("a/b/c", std::nullopt, &created), 3);
  EXPECT_EQ(created, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  // 0777 less the umask 022.
  for (const std::string& d : created) EXPECT_EQ(perms(d), 0755u) << d;

  created.clear();
  ::umask(077);
  EXPECT_EQ(safemkdir(".//x///y", std::nullopt, &created), 2);
  // The leading "." and the repeated slashes do not appear in the reported paths.
  EXPECT_EQ(created, (std::vector<std::string>{"x", "x/y"}));
  EXPECT_EQ(perms("x/y"), 0700u);

  // Only the two missing levels count, not the fixture directory above them.
  EXPECT_EQ(safemkdir(fx_ / "abs/olute"), 2);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(SafeMkdir, ModeTextsOnAnExistingDirectory) {
  struct Case {
    std::optional<std::string_view> mode;
    mode_t want;
  };
  // A leading zero means octal, otherwise the text is decimal: 448 is 7 * 64, thus 0700. Texts
  // that are no usable mode fall back to 0755, while an empty or absent mode leaves the directory
  // as it is.
  const Case cases[] = {
      {"0700", 0700}, {"00700", 0700},      {"0711", 0711}, {"07", 0755}, {"0", 0755},
      {"0789", 0755}, {"448", 0700},        {"44a", 0755},  {"-1", 0755}, {"99999999999999999999", 0755},
      {"", 0751},     {std::nullopt, 0751},
  };
  ASSERT_EQ(::mkdir("e", 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.value_or("(none)")));
    // No text in the table yields 0751, so an untouched directory differs from one set to the
    // fallback.
    ASSERT_EQ(::chmod("e", 0751), 0);
    EXPECT_EQ(safemkdir("e", c.mode), 1);
    EXPECT_EQ(perms("e"), c.want);
  }
  // A new directory gets the mode, less the umask.
  EXPECT_EQ(safemkdir("n", "0777"), 1);
  EXPECT_EQ(perms("n"), 0755u);
}

TEST_F(SafeMkdir, ASymbolicLinkToADirectoryKeepsItsMode) {
  ASSERT_EQ(::mkdir("target", 0711), 0);
  ASSERT_EQ(::symlink("target", "link"), 0);
  EXPECT_EQ(safemkdir("link", "0700"), 1);
  EXPECT_EQ(perms("target"), 0711u);
}

TEST_F(SafeMkdir, ParentReferences) {
  struct Case {
    std::string path;
    std::optional<int> want;
    std::size_t warnings;
    std::string made;  // a directory that must exist afterwards, if any
  };
  // A ".." is resolved in the text, before anything is made: "first/../new" makes only "new", and
  // "./p/q/../r" makes p and p/r. Paths that climb to or above the start are refused.
  const Case cases[] = {
      {"first/../new", 1, 2, "new"},
      {"./p/q/../r", 2, 2, "p/r"},
      {"../x", 0, 2, ""},
      {"..", 0, 2, ""},
      {"k/../../y", 0, 2, ""},
      // The same name as the first component ends the remembering.
      {"s/t/s/../../z", 0, 2, ""},
      {"a/../.../b", 0, 2, ""},
      {"w/..", std::nullopt, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Warnings are counted per case.
    log_.clear();
    EXPECT_EQ(safemkdir(c.path), c.want);
    EXPECT_EQ(warnings(), c.warnings);
    if (!c.made.empty()) {
      EXPECT_TRUE(exists(c.made));
    }
  }
  EXPECT_FALSE(exists("first"));
  EXPECT_FALSE(exists("../x"));
  EXPECT_FALSE(exists("y"));
  EXPECT_FALSE(exists("b"));
}

TEST_F(SafeMkdir, TheComponentLimit) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // The components of the fixture path itself, the leading empty one too.
  std::size_t below = 1;
  // One more than the number of slashes: "/tmp/x" has three components, the empty one before the
  // first slash included. With 97 more it reaches the limit of 100.
  for (char c : fx_.path()) below += c == '/';
  const Case cases[] = {
      {repeat_components("", 100), true},
      {repeat_components("", 101), false},
      {repeat_components(fx_.path() + "/", 100 - below), true},
      {repeat_components(fx_.path() + "/e", 100 - below), false},
  };
  for (const Case& c : cases) {
    log_.clear();
    std::optional<int> r = safemkdir(c.path);
    EXPECT_EQ(r.has_value() && *r > 0, c.accepted) << c.path;
    EXPECT_EQ(warnings(), c.accepted ? 0u : 1u);
  }
}

TEST_F(SafeMkdir, AFileInThePathAndTheEmptyPath) {
  fx_.write("f", "");
  for (std::string p : {"f/x/y", "f"}) {
    SCOPED_TRACE(p);
    log_.clear();
    // Cleared so that ENOTDIR can only come from this call.
    errno = 0;
    std::optional<int> r = safemkdir(p);
    EXPECT_TRUE(!r || *r == 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(warnings(), 1u);
  }
  EXPECT_FALSE(exists("f/x"));
  log_.clear();
  // The empty path fails too, but without a warning.
  std::optional<int> r = safemkdir("");
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(SafeMkdir, OrDieRaisesWithThePathAndTheError) {
  fx_.write("f", "");
  try {
    safemkdir_or_die("f/x");
    FAIL() << "no exception";
  } catch (const Ostrel::Exception::IO::DirectoryCreateError& e) {
    EXPECT_EQ(e.get("path"), "f/x");
    // The exception carries the errno value as decimal text.
    EXPECT_EQ(e.get("error"), std::to_string(ENOTDIR));
  }
  std::vector<std::string> created;
  EXPECT_EQ(safemkdir_or_die("g/h", std::nullopt, &created), 2);
  EXPECT_EQ(created, (std::vector<std::string>{"g", "g/h"}));
}
