/*
 * Runs the per-user history on a real directory: open_state_dir opens the top, user_dir gives one
 * user's directory in it, and the calls that keep, list, read and lock work on that handle. Each
 * kept text becomes a file named by its number, and the oldest go once the limit is passed. Tests
 * that open the directory skip unless run as root; the line format is checked on plain values.
 */
#include "otwrapd/History.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/FixtureDir.hpp"

using Ostrel::Test::FixtureDir;
using namespace otwrapd;

namespace {

// Does not sort, so comparing the result also checks that generations lists the oldest first.
std::vector<unsigned long long> numbers(const Dir& user) {
  std::vector<unsigned long long> out;
  for (const Generation& g : generations(user)) out.push_back(g.number);
  return out;
}

TEST(History, KeepsTheNewestGenerationsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the history directory must be root's";
  FixtureDir dir;
  const Dir state = *open_state_dir(dir.path());
  const Dir alice = user_dir(state, "alice");
  for (int i = 1; i <= 5; ++i) keep_generation(alice, "text " + std::to_string(i) + "\n", 3);
  EXPECT_EQ(numbers(alice), (std::vector<unsigned long long>{3, 4, 5}));
  EXPECT_EQ(generation_text(alice, 5), "text 5\n");
  EXPECT_EQ(generation_text(alice, 2), std::nullopt);
  // Numbers go on after rotation, and the files are root's alone.
  EXPECT_EQ(keep_generation(alice, "", 3), 6u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "alice/6").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Ostrel::Test::listing(dir / "alice"), "4\n5\n6\n");  // no temporary left behind
  // --history 0 keeps nothing, and other users are apart.
  const Dir bob = user_dir(state, "bob");
  EXPECT_EQ(keep_generation(bob, "x\n", 0), 0u);
  EXPECT_TRUE(numbers(bob).empty());
}

TEST(History, RefusesNamesThatAreNotOneDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "the history directory must be root's";
  FixtureDir dir;
  const Dir state = *open_state_dir(dir.path());
  // Each name would lead to the top itself, above it, to a hidden entry or more than one level
  // down.
  for (std::string_view bad : {"", ".", "..", ".hidden", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(usable_user_name(bad));
    EXPECT_THROW(user_dir(state, bad), std::runtime_error);
    EXPECT_FALSE(existing_user_dir(state, bad));
  }
}

TEST(History, LineShowsGenerationTimeSizeAndFirstLine) {
  // 86400 * 365 seconds is one common year after the epoch, hence 1971-01-01.
  const Generation g{12, 86400 * 365, 42};
  EXPECT_EQ(history_line(g, "# nightly\tjob\n0 3 * * * x\n"), "12 1971-01-01T00:00:00Z 42 # nightly?job");
  EXPECT_EQ(history_line(g, ""), "12 1971-01-01T00:00:00Z 42 ");
  EXPECT_EQ(history_line(g, std::string(100, 'a')).size(), std::string("12 1971-01-01T00:00:00Z 42 ").size() + 72);
}

TEST(History, TheUserLockIsExclusiveAndWaitsBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "the history directory must be root's";
  FixtureDir dir;
  const Dir d = user_dir(*open_state_dir(dir.path()), "alice");
  // The descriptor holds the lock, so it must stay open until the reset below.
  Ostrel::Util::UniqueFd first = lock_user(d, 0);
  ASSERT_TRUE(first);
  // flock locks belong to the open file: a second open of the same file waits.
  EXPECT_FALSE(lock_user(d, 30));
  first.reset();
  EXPECT_TRUE(lock_user(d, 0));
}

}  // namespace
