/*
 * Covers how the daemon picks and runs the system crontab. The first tests decide whether a
 * program may be run, by owner, mode and a byte mark that identifies the project's own command.
 * The others start ordinary system programs in its place to observe environment, input, output
 * limit and timeout, and check how denial messages are told from other errors.
 */
#include "otwrapd/SystemCrontab.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "otwrapd/Install.hpp"
#include "tests/support/FixtureDir.hpp"

using Ostrel::Test::FixtureDir;
using namespace otwrapd;

namespace {

const std::string kBuild = OSTREL_BUILD_DIR;

TEST(SystemCrontabProgram, TheCommandIsRecognisedByItsBytesAndTheDaemonIsNot) {
  EXPECT_TRUE(holds_command_mark(kBuild + "/crontab"));
  EXPECT_FALSE(holds_command_mark(kBuild + "/otwrapd/otwrapd"));
  // A mark across the reader's 64 KiB chunks, and one cut short.
  FixtureDir dir;
  const std::string mark = command_mark();
  // The mark begins at offset 65531, so its first five bytes end one chunk and the rest opens the
  // next. A search within single chunks would miss it.
  std::string across(65536 - 5, 'x');
  across += mark;
  EXPECT_TRUE(holds_command_mark(dir.write("across", across)));
  EXPECT_FALSE(holds_command_mark(dir.write("short", std::string(65530, 'x') + mark.substr(0, mark.size() - 1))));
}

TEST(SystemCrontabProgram, RefusesWhatTheDaemonMustNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the programs must be root's";
  FixtureDir dir;
  // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
  // \x7f escape.
  const std::string good = dir.write("good",
                                     "\x7f"
                                     "ELF",
                                     0755);
  EXPECT_EQ(refuse_program(good), std::nullopt);
  const std::string group_writable = dir.write("gw", "x", 0775);
  // chmod is not subject to the umask, so the group write bit is certain to be set.
  ASSERT_EQ(::chmod(group_writable.c_str(), 0775), 0);
  EXPECT_EQ(refuse_program(group_writable), "the system crontab " + group_writable + " is writable by group or others");
  const std::string theirs = dir.write("theirs", "x", 0755);
  // The mode is acceptable, which leaves the owner as the only ground for refusal.
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 0), 0);
  EXPECT_EQ(refuse_program(theirs), "the system crontab " + theirs + " is not owned by root");
  // The command under another name, and through a link.
  const std::string copy = dir.write("crontab.relink.3", Ostrel::Test::read_file(kBuild + "/crontab"), 0755);
  EXPECT_EQ(refuse_program(copy), copy + " is this project's crontab command, not the system crontab: give --crontab");
  // The check follows the link to the contents, yet the message names the path as it was given.
  const std::string link = dir.symlink("link", copy);
  EXPECT_EQ(refuse_program(link), link + " is this project's crontab command, not the system crontab: give --crontab");
  EXPECT_EQ(refuse_program(dir / "absent"),
            "the system crontab open(" + dir / "absent" + "): No such file or directory");
}

TEST(SystemCrontabRun, FixedEnvironmentInputAndBoundedOutput) {
  CrontabRun r = run_crontab("/usr/bin/env", {}, "", 5000);
  // An exact match proves that nothing from the test's own environment is passed on.
  EXPECT_EQ(r.output, "PATH=/usr/bin:/bin\nLC_ALL=C\n");
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);

  // More than a Linux pipe holds by default, in both directions. Writing all the input before
  // reading would leave cat stuck on its output until the timeout. Its exit status of 0 shows that
  // the surplus was drained and the pipe not closed early.
  const std::string text(200000, 'a');
  r = run_crontab("/bin/cat", {"-"}, text, 5000);
  EXPECT_EQ(r.output, text.substr(0, CRONTAB_OUTPUT_LIMIT));  // the rest read and dropped
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
}

TEST(SystemCrontabRun, KilledAtTheTimeout) {
  const auto start = std::chrono::steady_clock::now();
  CrontabRun r = run_crontab("/bin/sleep", {"10"}, "", 200);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == SIGKILL);
  // The bound is below the 10 seconds of the sleep, so waiting for its natural end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Both known wordings count as a denial; a syntax error must not, or a bad crontab would be
// reported as a lack of permission.
TEST(SystemCrontabRun, DenialWordsAreRecognised) {
  EXPECT_TRUE(
      words_deny("You (alice) are not allowed to use this program (crontab)\nSee crontab(1) for more information"));
  EXPECT_TRUE(words_deny("The user alice cannot use this program (crontab)"));
  EXPECT_FALSE(words_deny("\"-\":0: bad minute\nerrors in crontab file, can't install."));
}

}  // namespace
