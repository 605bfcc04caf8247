/*
 * Asks cron_allowed about one user, alice, under many combinations of allow and deny files. Each
 * row of the table gets a fresh directory, its two optional contents are turned into files,
 * directories or nothing, and only then comes the single call, so no row sees the files of
 * another. A second test puts a FIFO where a regular file belongs.
 */
#include "otwrapd/AllowDeny.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/FixtureDir.hpp"

using Ostrel::Test::FixtureDir;
using otwrapd::AccessFiles;
using otwrapd::cron_allowed;

namespace {

// What each file holds; nothing: absent; kUnreadable: a directory in its place.
constexpr std::string_view kUnreadable = "\x01unreadable";

struct Case {
  std::string_view what;
  std::optional<std::string_view> allow;
  std::optional<std::string_view> deny;
  bool allowed;
};

TEST(CronAllowDeny, DecidesAsTheSystemCrontab) {
  // The table keeps only a view of these 2007 bytes, so the string must outlive it. The name comes
  // after 2000 other bytes, which catches a reader that gives up on an overlong line.
  static const std::string long_line_then_alice = std::string(2000, 'x') + "\nalice\n";
  // The final byte of the file is dropped before comparing: "bob\nalice " ends as alice and
  // matches, while "bob\nalice" ends as alic and does not.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, true},
      {"listed in allow", "bob\nalice\n", std::nullopt, true},
      {"not listed in allow", "bob\n", std::nullopt, false},
      {"empty allow", "", std::nullopt, false},
      {"allow without final line feed", "bob\nalice", std::nullopt, false},
      {"allow with trailing space", "alice \n", std::nullopt, false},
      {"allow with leading space", " alice\n", std::nullopt, false},
      {"allow: a longer name is not a prefix match", "alice2\n", std::nullopt, false},
      {"allow: the last byte is cut, whatever it is", "bob\nalice ", std::nullopt, true},
      {"allow decides, deny is not read", "alice\n", "alice\n", true},
      {"allow unreadable", kUnreadable, std::nullopt, false},
      {"allow unreadable, deny lists nobody", kUnreadable, "", false},
      {"listed in deny", std::nullopt, "bob\nalice\n", false},
      {"not listed in deny", std::nullopt, "bob\n", true},
      {"deny without final line feed", std::nullopt, "alice", true},
      {"deny with trailing space", std::nullopt, "alice \n", true},
      {"deny after a very long line", std::nullopt, long_line_then_alice, false},
      {"deny unreadable", std::nullopt, kUnreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureDir dir;
    AccessFiles files{dir / "cron.allow", dir / "cron.deny"};
    // Absent and empty must stay distinct: with no files at all alice is allowed, with an empty
    // allow file she is not.
    auto make = [&](const std::optional<std::string_view>& content, std::string_view name) {
      if (!content) return;
      // A directory stands for an unreadable file because root, who may run this, would read past
      // mode 0.
      if (*content == kUnreadable)
        dir.mkdir(name);
      else
        dir.write(name, *content, 0600);
    };
    make(c.allow, "cron.allow");
    make(c.deny, "cron.deny");
    EXPECT_EQ(cron_allowed("alice", files), c.allowed);
  }
}

TEST(CronAllowDeny, AFifoInPlaceDeniesWithoutWaiting) {
  FixtureDir dir;
  // A plain blocking open for reading would wait here for a writer that never comes, so a
  // regression shows as a hang.
  ASSERT_EQ(::mkfifo((dir / "cron.allow").c_str(), 0600), 0);
  EXPECT_FALSE(cron_allowed("alice", {dir / "cron.allow", dir / "cron.deny"}));
}

}  // namespace
