/*
 * Checks the logging entry points against a capture that records each message and can be told to
 * throw. The main rules are that errno survives a call, whether or not the logger throws, and that
 * a backtrace switched off for one call is switched on again afterwards. The debug level is
 * process-wide and put back by its test, while the marker file is tested in a forked child with
 * its own mounts.
 */
#include "Ostrel/Debug.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/LogCapture.hpp"

namespace {

// The capture is set to disturb errno while it records, so an errno found unchanged was restored
// by the entry point and not merely left alone.
class DebugTest : public testing::Test {
 protected:
  void SetUp() override { capture.disturb_errno(true); }
  Ostrel::Test::LogCapture capture;
};

using Entry = void (*)(std::string_view);
// One row per plain entry point: the name for failure messages, the function, and the severity its
// record must carry.
struct EntryCase {
  const char* name;
  Entry fn;
  const char* severity;
};
const EntryCase kEntries[] = {
    {"log_error", Ostrel::Debug::log_error, "error"},
    {"log_warn", Ostrel::Debug::log_warn, "warn"},
    {"log_warn_no_backtrace", Ostrel::Debug::log_warn_no_backtrace, "warn"},
    {"log_invalid", Ostrel::Debug::log_invalid, "invalid"},
    {"log_deprecated", Ostrel::Debug::log_deprecated, "deprecated"},
    {"log_panic", Ostrel::Debug::log_panic, "panic"},
    {"log_info", Ostrel::Debug::log_info, "info"},
    {"log_debug", Ostrel::Debug::log_debug, "debug"},
};

}  // namespace

TEST_F(DebugTest, EveryEntryPointReachesItsSeverityAndKeepsErrno) {
  for (bool fail : {false, true}) {
    // The second pass makes the logger throw. The exception must reach the caller, errno must
    // still be restored on the way out, and the record is still captured.
    capture.fail(fail);
    for (const EntryCase& c : kEntries) {
      SCOPED_TRACE(testing::Message() << c.name << (fail ? " (logger throws)" : ""));
      capture.clear();
      // Set right before the call, since the trace and the capture above may change it.
      errno = EAGAIN;
      if (fail)
        EXPECT_THROW(c.fn("m"), std::runtime_error);
      else
        c.fn("m");
      EXPECT_EQ(errno, EAGAIN);
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].severity, c.severity);
      EXPECT_EQ(capture.records()[0].message, "m");
    }
  }
  // log_die and log_dump have other signatures or outcomes and so stay out of the table. log_die
  // throws even though the logger now succeeds.
  capture.fail(false);
  errno = ENOENT;
  EXPECT_THROW(Ostrel::Debug::log_die("d"), std::runtime_error);
  EXPECT_EQ(errno, ENOENT);
  errno = ENOENT;
  Ostrel::Debug::log_dump(boost::json::value(1));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DebugTest, WarnWithoutBacktraceOnlyForThatCall) {
  // The test relies on backtraces being on at the start; otherwise the checks for a restored flag
  // would prove nothing.
  ASSERT_TRUE(Ostrel::Logger::ENABLE_BACKTRACE);
  Ostrel::Debug::log_warn("with");
  Ostrel::Debug::log_warn_no_backtrace("without");
  EXPECT_TRUE(Ostrel::Logger::ENABLE_BACKTRACE);
  // The flag must come back when the logger throws too, or a single failed message would silence
  // the backtraces of all later ones.
  capture.fail(true);
  EXPECT_THROW(Ostrel::Debug::log_warn_no_backtrace("failing"), std::runtime_error);
  EXPECT_TRUE(Ostrel::Logger::ENABLE_BACKTRACE);
  ASSERT_EQ(capture.records().size(), 3u);
  EXPECT_TRUE(capture.records()[0].backtrace);
  EXPECT_FALSE(capture.records()[1].backtrace);
  EXPECT_FALSE(capture.records()[2].backtrace);
}

TEST_F(DebugTest, DieLogsThenThrowsTheMessage) {
  try {
    Ostrel::Debug::log_die("fatal thing");
    FAIL() << "log_die returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fatal thing");
  }
  // The record shows that the message was logged before the throw, not lost with it.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].severity, "die");
}

TEST_F(DebugTest, DumpSortsKeysAtEveryDepth) {
  // The outer keys b, a come out as a, b; the object inside the array is reached as well, its y, x
  // becoming x, y.
  Ostrel::Debug::log_dump(boost::json::parse(R"({"b":1,"a":{"z":[{"y":2,"x":3}],"c":null}})"));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].severity, "info");
  EXPECT_EQ(capture.records()[0].message, R"({"a":{"c":null,"z":[{"x":3,"y":2}]},"b":1})");
}

TEST(Debug, LevelIsReadWithoutChangeAndSetWithAnArgument) {
  const int before = Ostrel::Debug::debug_level();
  EXPECT_EQ(Ostrel::Debug::debug_level(), before);
  EXPECT_EQ(Ostrel::Debug::debug_level(3), 3);
  EXPECT_EQ(Ostrel::Debug::debug_level(), 3);
  // The level outlives the test, so the earlier value is put back for those that follow.
  Ostrel::Debug::debug_level(before);
}

// The real marker path, in a private mount namespace with a tmpfs over
// /usr/local: the first answer is cached even when the file grows.
TEST(Debug, HooksValueIsTheMarkerSizeReadOnce) {
  // The mounts are made in a child so that the test process keeps its own view of the file system.
  // Each exit code names the step that failed, and 77 means that the namespace could not be set
  // up.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Marking the whole tree private comes before the tmpfs: with shared propagation the new mount
    // would also appear over /usr/local outside this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/usr/local", "tmpfs", 0, "size=1m") != 0)
      _exit(77);
    // A missing marker counts as size 0. This helper looks at the file on each call, unlike
    // debug_hooks_value().
    if (Ostrel::Debug::_hooks_file_size("/usr/local/ostrel/dbgh") != 0) _exit(1);
    if (mkdir("/usr/local/ostrel", 0755) != 0) _exit(2);
    int fd = open("/usr/local/ostrel/dbgh", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "12345", 5) != 5) _exit(3);
    // This has to be the first call in the process: a value cached before the fork would be
    // inherited by the child and hide the 5 bytes just written.
    if (Ostrel::Debug::debug_hooks_value() != 5) _exit(4);
    if (write(fd, "6789", 4) != 4) _exit(5);
    close(fd);
    if (Ostrel::Debug::_hooks_file_size("/usr/local/ostrel/dbgh") != 9) _exit(6);
    // The file now holds 5 + 4 = 9 bytes, as the direct look above confirms, yet the cached answer
    // is still 5.
    if (Ostrel::Debug::debug_hooks_value() != 5) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
}
