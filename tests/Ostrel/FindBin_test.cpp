/*
 * Checks the search for an executable by name: first how the options choose the list of
 * directories, then how that list is walked. The walk takes the first executable file, warns about
 * candidates it has to pass over and remembers the answer in a cache keyed by name alone. That
 * cache is shared by the whole process, so the fixture empties it around each of its tests.
 * Warnings are gathered in a string through a callback and compared word for word.
 */
#include "Ostrel/FindBin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>


#include "tests/support/FixtureDir.hpp"

using namespace Ostrel::FindBin;
using Ostrel::Test::FixtureDir;

namespace {

using List = std::vector<std::string>;

TEST(GetPath, EveryOptionForm) {
  const List mine = {"/x", "/y"};
  struct Case {
    const char* what;
    Options options;
    List expected;
  };
  // A first option that is absent, empty or "0" selects the default path, and so does a single
  // text. A single list is used as it is. With an even count the options are read as pairs, and
  // "path" counts only if its last value is a list: {"path", mine, "path", "/t"} ends on a text,
  // so the options themselves become the directories, with the list element dropped. An odd count
  // is not read as pairs at all.
  const Case cases[] = {
      {"none", {}, default_path()},
      {"first absent", {std::monostate{}, "/a"}, default_path()},
      {"first empty", {"", "/a", "/b"}, default_path()},
      {"first 0", {"0"}, default_path()},
      {"one list", {mine}, mine},
      {"one text", {"/a"}, default_path()},
      {"path pair", {"path", mine}, mine},
      {"path pair among others", {"nocache", "1", "path", mine}, mine},
      {"later path wins", {"path", mine, "path", "/t"}, {"path", "path", "/t"}},
      {"even, no path pair", {"/a", "/b"}, {"/a", "/b"}},
      {"path with a text", {"path", "/t"}, {"path", "/t"}},
      {"odd count", {"/a", "/b", "/c"}, {"/a", "/b", "/c"}},
      {"odd count with path pair", {"path", mine, "/c"}, {"path", "/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get_path(c.options), c.expected);
  }
}

TEST(GetPath, DefaultPathOrder) {
  EXPECT_EQ(default_path(), (List{"/usr/bin", "/usr/local/bin", "/bin", "/sbin", "/usr/sbin", "/usr/local/sbin"}));
}

class FindBinTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without this an answer from an earlier test would be returned before any directory is looked
    // at.
    bin_cache().clear();
    a = dir.mkdir("a");
    b = dir.mkdir("b");
    c = dir.mkdir("c");
  }
  void TearDown() override { bin_cache().clear(); }
  std::optional<std::string> find(std::string_view name, const Options& o) {
    return _findbin(name, o, [this](std::string_view t) { warn += t; });
  }

  FixtureDir dir;
  std::string a, b, c;
  std::string warn;
};

TEST_F(FindBinTest, NotExecutableWarnsOnceThenLaterDirectoryWins) {
  dir.write("a/ed", "x", 0644);
  std::string want = dir.write("c/ed", "x", 0755);
  EXPECT_EQ(find("ed", {List{a, b, c}}), want);
  EXPECT_EQ(warn, "-x " + a + "/ed exists but is not executable; skipping it.\n");
}

// A directory of the name is no program, whatever its permission bits say
// ("." and ".." are in every directory).
TEST_F(FindBinTest, DirectoryIsSkippedLikeAFileThatIsNotExecutable) {
  dir.mkdir("a/ed", 0755);
  std::string want = dir.write("c/ed", "x", 0755);
  EXPECT_EQ(find("ed", {List{a, c}}), want);
  EXPECT_EQ(warn, "-x " + a + "/ed exists but is not executable; skipping it.\n");
  warn.clear();
  EXPECT_EQ(find(".", {List{a}}), std::nullopt);
  EXPECT_EQ(find("..", {List{a}}), std::nullopt);
  EXPECT_EQ(warn, "-x " + a + "/. exists but is not executable; skipping it.\n-x " + a +
                      "/.. exists but is not executable; skipping it.\n");
  // A rejected candidate must not be cached, or later calls would return a directory as a program.
  EXPECT_TRUE(bin_cache().find(".") == bin_cache().end());
}

TEST_F(FindBinTest, MissingIsSilentAndNonDirectoriesAreSkipped) {
  std::string file = dir.write("plain", "x", 0755);
  // The plain file has to be dropped before the name is appended to it: looking up "plain/ed"
  // would fail with ENOTDIR, and that error is one that warns.
  EXPECT_EQ(find("ed", {List{a, file, dir / "nowhere"}}), std::nullopt);
  EXPECT_EQ(warn, "");
}

TEST_F(FindBinTest, LookupErrorOtherThanMissingWarnsWithTheErrorText) {
  dir.write("a/ed", "x", 0755);
  // "ed/sub" under a: ed is a file, so the lookup fails with ENOTDIR.
  EXPECT_EQ(find("ed/sub", {List{a}}), std::nullopt);
  EXPECT_EQ(warn, "stat(" + a + "/ed/sub): Not a directory\n");
}

TEST_F(FindBinTest, NameIsAppendedUnchanged) {
  dir.mkdir("a/sub");
  std::string want = dir.write("a/sub/ed", "x", 0755);
  EXPECT_EQ(find("sub/ed", {List{a}}), want);
  EXPECT_EQ(find("", {List{a}}), std::nullopt);
  EXPECT_EQ(find("0", {List{a}}), std::nullopt);
}

TEST_F(FindBinTest, CacheAnswersAgainWhateverTheListAndTheFile) {
  std::string first = dir.write("a/ostrel-ed", "x", 0755);
  dir.write("b/ostrel-ed", "x", 0755);
  EXPECT_EQ(find("ostrel-ed", {List{a}}), first);
  ASSERT_EQ(::unlink(first.c_str()), 0);
  // The file is gone and the list names another directory, yet the first answer stands, because a
  // cache hit is not checked again.
  EXPECT_EQ(find("ostrel-ed", {List{b}}), first);
  EXPECT_EQ(bin_cache().at("ostrel-ed"), first);
}

TEST_F(FindBinTest, NocacheNeitherReadsNorWritesTheCache) {
  std::string in_a = dir.write("a/ostrel-ed", "x", 0755);
  std::string in_b = dir.write("b/ostrel-ed", "x", 0755);
  bin_cache()["ostrel-ed"] = "/cached/ed";
  EXPECT_EQ(find("ostrel-ed", {"path", List{b}, "nocache", "1"}), in_b);
  EXPECT_EQ(bin_cache().at("ostrel-ed"), "/cached/ed");
  bin_cache().clear();
  // The word only has to occur inside a text option: "no-nocache-please" turns the cache off as
  // well, so it stays empty after this successful search.
  EXPECT_EQ(find("ostrel-ed", {"path", List{a}, "x", "no-nocache-please"}), in_a);
  EXPECT_TRUE(bin_cache().empty());
  // Without the option the cache is filled.
  EXPECT_EQ(find("ostrel-ed", {List{b}}), in_b);
  EXPECT_EQ(bin_cache().at("ostrel-ed"), in_b);
}

TEST_F(FindBinTest, PublicFormSearchesTheDefaultPath) {
  // sh lives in one of the default directories on every Debian host.
  auto sh = findbin("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;
}

}  // namespace
