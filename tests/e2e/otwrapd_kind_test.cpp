// Which system crontab the daemon drives, asked of the real programs:
// Debian's installed one and cronie built from the vendored source
// (scripts/cronie), each copied with the modes under test; and what each
// kind's words mean to the daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "otwrapd/Kind.hpp"
#include "tests/support/FixtureDir.hpp"

namespace {

using Ostrel::Test::FixtureDir;
using otwrapd::CrontabKind;
using otwrapd::detect_kind;

// Lies in the source tree's build directory, not in OSTREL_BUILD_DIR, so it may be absent; the
// first test checks for it and skips.
const std::string kCronie = std::string(OSTREL_SOURCE_DIR) + "/build/cronie/src/crontab";
const std::string kDebian = "/usr/bin/crontab";

// A file that cannot be opened gives an empty string, the same as an empty file, so the first test
// checks that both crontabs exist before it copies them.
std::string bytes_of(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(OtwrapdKind, IsAskedOfTheProgramAndItsSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "copies of the programs set-user-ID root need root";
  if (::access(kCronie.c_str(), X_OK) != 0) GTEST_SKIP() << "cronie is not built: scripts/setup test builds it";
  // The group's number differs between systems, so the Debian rows take it from the installed
  // program instead of a constant.
  struct stat debian_st;
  ASSERT_EQ(::stat(kDebian.c_str(), &debian_st), 0) << "no Debian crontab (scripts/setup installs cron)";
  FixtureDir dir;
  // Others need search permission on the directory before a process that is not root can reach the
  // copy inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const struct {
    const char* what;
    std::string source;
    // The leading octal digit carries the bit under test: 02755 is 0755 plus set-group-ID, 04755
    // is 0755 plus set-user-ID.
    unsigned mode;
    gid_t group;
    std::optional<CrontabKind> kind;
    const char* why;
  } rows[] = {
      {"Debian's, set-group-ID crontab", kDebian, 02755, debian_st.st_gid, CrontabKind::Debian, ""},
      {"Debian's without its bit", kDebian, 0755, debian_st.st_gid, std::nullopt, "is Debian's but not set-group-ID"},
      {"cronie, set-user-ID root", kCronie, 04755, 0, CrontabKind::Cronie, ""},
      {"cronie without its bit", kCronie, 0755, 0, std::nullopt, "is cronie but not set-user-ID root"},
      {"neither: a program that prints its arguments", "/bin/echo", 0755, 0, std::nullopt,
       "is neither Debian's crontab nor cronie"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir.write("crontab", bytes_of(r.source), 0700);
    ASSERT_EQ(::chown(path.c_str(), 0, r.group), 0);
    // Must come after the chown: Linux clears the set-ID bits of an executable when its owner or
    // group is set, even for root, so a copy made 02755 first would be probed as 0755.
    ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
    const otwrapd::Detection d = detect_kind(path, 5000);
    EXPECT_EQ(d.kind, r.kind) << d.why;
    EXPECT_NE(d.why.find(r.why), std::string::npos) << d.why;
    // The next row then starts from a new file, not from this one's group and mode.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  // A program that never answers is neither, and the probe does not wait on it.
  const otwrapd::Detection stuck = detect_kind(std::string(OSTREL_BUILD_DIR) + "/stuck_crontab", 300);
  EXPECT_FALSE(stuck.kind);
  EXPECT_NE(stuck.why.find("it did not end"), std::string::npos) << stuck.why;
}

TEST(OtwrapdKind, EachKindsWordsForNoCrontabAndItsNotices) {
  const std::string backup = "Could not find environment variable XDG_CACHE_HOME or HOME to save the backup\n";
  // Each row is asked about alice. The near misses guard against loose matching: "malice" ends in
  // her name, and the row that starts with "x" has the right line after a foreign one.
  const struct {
    CrontabKind kind;
    std::string words;
    bool no_crontab;
  } rows[] = {
      {CrontabKind::Debian, "no crontab for alice\n", true},
      {CrontabKind::Debian, "no crontab for alicia\n", false},
      {CrontabKind::Debian, "/var/spool/cron/alice: No such file or directory\n", false},
      {CrontabKind::Cronie, "/var/spool/cron/alice: No such file or directory\n", true},
      {CrontabKind::Cronie, backup + "/var/spool/cron/alice: No such file or directory\n", true},
      {CrontabKind::Cronie, "/var/spool/cron/malice: No such file or directory\n", false},
      {CrontabKind::Cronie, "/var/spool/cron/alice: Permission denied\n", false},
      {CrontabKind::Cronie, "x\n/var/spool/cron/alice: No such file or directory\n", false},
      {CrontabKind::Cronie, "no crontab for alice\n", false},
  };
  for (const auto& r : rows) EXPECT_EQ(otwrapd::says_no_crontab(r.kind, r.words, "alice"), r.no_crontab) << r.words;

  using otwrapd::says_spool_unwritable;
  EXPECT_TRUE(says_spool_unwritable(CrontabKind::Debian, "crontabs/tmp.X: No space left on device"));
  EXPECT_TRUE(
      says_spool_unwritable(CrontabKind::Cronie, "crontab: error while writing new crontab to /var/spool/cron/#x"));
  // The words that count for cronie just above must not count for Debian: the kind picks the
  // wording.
  EXPECT_FALSE(says_spool_unwritable(CrontabKind::Debian, "crontab: error while writing new crontab to x"));
  EXPECT_FALSE(says_spool_unwritable(CrontabKind::Cronie, "\"-\":2: bad minute"));

  // The notice stands before and after the real message, so both must go while the line between
  // them stays.
  EXPECT_EQ(otwrapd::without_notices(CrontabKind::Cronie, backup + "\"-\":2: bad minute\n" + backup),
            "\"-\":2: bad minute\n");
  EXPECT_EQ(otwrapd::without_notices(CrontabKind::Debian, backup), backup) << "Debian's never prints it";
  // The notice starts in mid-line here; removing it as a plain substring would leave only "x".
  EXPECT_EQ(otwrapd::without_notices(CrontabKind::Cronie, "x" + backup), "x" + backup) << "only a whole line";
}

}  // namespace
