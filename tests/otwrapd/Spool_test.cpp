/*
 * Checks how a user's crontab text is taken from the spool and which unfinished files may be
 * cleared out of it. A table fixes the header skip by itself, and a second test holds the same
 * skip against what the installed crontab lists, working in a forked child with mounts of its own.
 * The remaining tests fill scratch directories with files that differ in type, owner, group, links
 * or age, then see which are opened, read or removed. Tests that need root skip themselves without
 * it.
 */
#include "otwrapd/Spool.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FixtureDir.hpp"

using Ostrel::Test::FixtureDir;
using otwrapd::open_crontab;
using otwrapd::skip_header;

namespace {

// file is the spool file as stored, text what is left after a skip of at most three header lines.
struct HeaderCase {
  std::string_view file;
  std::string_view text;
};

// Up to three leading lines that begin with '#' go, and nothing else.
constexpr HeaderCase kHeaderCases[] = {
    {"", ""},
    {"# a\n# b\n# c\n* * * * * x\n", "* * * * * x\n"},
    {"# a\n# b\n# c\n# mine\n* * * * * x\n", "# mine\n* * * * * x\n"},
    {"# a\n* * * * * x\n# b\n", "* * * * * x\n# b\n"},
    {"* * * * * x\n# a\n", "* * * * * x\n# a\n"},
    {" # a\n", " # a\n"},
    {"#a\n#b", ""},
    {"# a\n\n# b\n", "\n# b\n"},
    {"# a\r\n\b\r* * * * * x\r\n", "\b\r* * * * * x\r\n"},
};

// The skip goes line by line and looks at the first byte only: in "# a\n\n# b\n" the first line
// goes, the blank one ends the header, and "# b" stays although it is only the second comment. A
// last line without a newline is skipped too.
TEST(SpoolHeader, SkipsWhatTheSystemCrontabSkips) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.file << '"');
    EXPECT_EQ(skip_header(c.file, 3), c.text);
    EXPECT_EQ(skip_header(c.file, 0), c.file) << "cronie writes no header and skips none";
  }
}

// Runs /usr/bin/crontab with args, its output into out; the exit status.
int run_crontab(std::vector<std::string> args, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
    // These pointers lead into args, the function's own copy, which lives until execv replaces the
    // process.
    std::vector<char*> argv{const_cast<char*>("crontab")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/crontab", argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A death by signal gives 128 and a failed fork or wait gives -1, so neither can pass for the 0
  // of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The same texts through the installed system crontab: install as root in a
// private mount namespace (a fresh spool on tmpfs), read its -l, and compare
// with our skip of the file it wrote. Texts with control bytes are left out:
// -l shows those escaped, which is exactly why the daemon reads the file.
TEST(SpoolHeader, MatchesTheInstalledSystemCrontab) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::access("/usr/bin/crontab", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/crontab (Debian package cron)";
  // Texts that begin with '#' matter most here: a skip of more than three lines would eat into the
  // user's own comments.
  const std::string_view texts[] = {"* * * * * x\n", "# mine\n* * * * * x\n", "# a\n# b\n# c\n# d\n* * * * * x\n",
                                    "# only a comment\n", "\n# after a blank line\n"};
  FixtureDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    // The new namespace starts as a copy whose mounts may still be shared with the host's, so they
    // are made private before the tmpfs goes over the spool; otherwise it could cover the host's
    // own. Exit code 2 tells the parent that the setup was not possible, 3 that crontab itself
    // failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var/spool/cron", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/var/spool/cron/crontabs", 01730) != 0)
      ::_exit(2);
    std::string report;
    for (std::string_view text : texts) {
      const std::string in = dir.write("in", text);
      if (run_crontab({in}, "/dev/null") != 0 || run_crontab({"-l"}, dir / "out") != 0) ::_exit(3);
      const std::string file = Ostrel::Test::read_file("/var/spool/cron/crontabs/root");
      const std::string listed = Ostrel::Test::read_file(dir / "out");
      if (std::string(skip_header(file, 3)) != listed) report += "differs for: " + std::string(text);
    }
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string report;
  char buf[4096];
  // Ends when no writer is left, which is why the parent closes its own p[1] first. Reading before
  // waitpid also keeps a child with a long report from blocking on a full pipe.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the system crontab failed: " << status;
  EXPECT_EQ(report, "");
}

TEST(SpoolFile, OnlyARegularFileOfTheCallerWithOneLinkCounts) {
  FixtureDir dir;
  const uid_t me = ::geteuid();
  dir.write("alice", "# h\nx\n", 0600);
  dir.write("target", "y\n", 0600);
  dir.symlink("linked", dir / "target");
  dir.write("twice", "z\n", 0600);
  // The second name raises the link count of the file to 2, so "twice" is refused although its
  // owner and type are right.
  ASSERT_EQ(::link((dir / "twice").c_str(), (dir / "twice2").c_str()), 0);
  dir.mkdir("directory");

  std::optional<Ostrel::Util::UniqueFd> fd = open_crontab(dir.path(), "alice", me);
  ASSERT_TRUE(fd);
  EXPECT_EQ(otwrapd::read_bounded(fd->get(), 100), "# h\nx\n");
  // The file has 6 bytes, so a bound of 5 gives nothing at all, not the first 5 bytes. The read
  // before on the same descriptor does not change that.
  EXPECT_EQ(otwrapd::read_bounded(fd->get(), 5), std::nullopt);
  EXPECT_EQ(otwrapd::current_text(dir.path(), "alice", me, 100, 3), "x\n");
  EXPECT_EQ(otwrapd::current_text(dir.path(), "alice", me, 100, 0), "# h\nx\n");
  EXPECT_FALSE(open_crontab(dir.path(), "alice", me + 1));
  EXPECT_FALSE(open_crontab(dir.path(), "absent", me));
  // The target would pass by itself, being a regular file of the caller with one link, so it is
  // the symlink that is refused.
  EXPECT_FALSE(open_crontab(dir.path(), "linked", me));
  EXPECT_FALSE(open_crontab(dir.path(), "twice", me));
  EXPECT_FALSE(open_crontab(dir.path(), "directory", me));
}

TEST(SpoolFile, LeftoversOfTheCallerOnlyAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  using otwrapd::CrontabKind;
  using otwrapd::rules_of;
  constexpr uid_t kCaller = 4242, kOther = 4343;
  constexpr gid_t kGroup = 4242;
  // An ASSERT leaves only the function it stands in and needs a void return, so a failed chown
  // ends this lambda but not the test.
  auto owned = [](FixtureDir& dir, const char* name, uid_t uid, gid_t gid) {
    dir.write(name, "half", 0600);
    ASSERT_EQ(::chown((dir / name).c_str(), uid, gid), 0);
  };
  {
    // Debian's: the caller's own tmp.* only.
    FixtureDir dir;
    owned(dir, "tmp.AbC123", kCaller, kGroup);
    owned(dir, "tmp.other", kOther, kOther);
    owned(dir, "#tmp.host.0123456789", kCaller, kGroup);
    owned(dir, "alice", kCaller, kGroup);
    // Only tmp.AbC123 has both the right prefix and the right owner. alice has the owner but is a
    // crontab, and must stay.
    EXPECT_EQ(otwrapd::remove_leftovers(dir.path(), rules_of(CrontabKind::Debian), kCaller, kGroup, {}), 1u);
    EXPECT_EQ(Ostrel::Test::listing(dir.path()), "#tmp.host.0123456789\nalice\ntmp.other\n");
  }
  {
    // cronie's: the caller's #tmp.*, and root's of the caller's group
    // written during the run; root's last written before it may be another
    // user's run in progress.
    FixtureDir dir;
    const otwrapd::KindRules& cronie = rules_of(CrontabKind::Cronie);
    owned(dir, "#tmp.host.before00", 0, kGroup);
    // Sets the file's times far back, so that it is older than run_started however fast the test
    // runs.
    const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "#tmp.host.before00").c_str(), long_ago, 0), 0);
    struct timespec run_started {};
    // The coarse clock is the one file times are commonly taken from. A finer clock could run
    // ahead of it, and a file written just after would then seem older than the run. The files
    // below must be made after this reading.
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &run_started), 0);
    owned(dir, "#tmp.host.given0000", kCaller, kGroup);
    owned(dir, "#tmp.host.root000000", 0, kGroup);
    owned(dir, "#tmp.host.othergrp00", 0, kOther);
    owned(dir, "#tmp.host.otheruser", kOther, kGroup);
    owned(dir, "tmp.debian", kCaller, kGroup);
    // The two are given0000, the caller's own, and root000000, root's with the caller's group and
    // written since the start. Each of the others misses one condition: time, group, owner or
    // prefix.
    EXPECT_EQ(otwrapd::remove_leftovers(dir.path(), cronie, kCaller, kGroup, run_started), 2u);
    EXPECT_EQ(Ostrel::Test::listing(dir.path()),
              "#tmp.host.before00\n#tmp.host.othergrp00\n#tmp.host.otheruser\ntmp.debian\n");
  }
}

}  // namespace
