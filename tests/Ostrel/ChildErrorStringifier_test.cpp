/*
 * Checks the one-line description of a wait status, first with statuses put together by hand and
 * then with those of real children that exit, are killed or dump core. The hand-made ones reach
 * cases that are awkward to produce, such as a stopped child. The core dump test skips itself
 * wherever the system's settings would keep the dump from landing in its temporary directory.
 */
#include "Ostrel/ChildErrorStringifier.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
// Forks, runs body in the child and returns the raw wait status. A body that returns counts as
// exit status 0. Flushing first keeps pending stdio output from being duplicated in the child.
template <class Body>
int status_of_child(Body body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}
std::string autopsy(int status) { return Ostrel::ChildErrorStringifier(status).terse_autopsy(); }
}  // namespace

TEST(ChildErrorStringifier, DescribesEncodedStatuses) {
  struct Case {
    int status;
    const char* text;
  };
  // In a Linux wait status the exit code sits in the second byte, the killing signal in the low
  // seven bits and the core flag in 0x80. A low byte of 0x7f means stopped, with the signal in the
  // second byte: SIGSTOP gives 0x137f.
  const Case cases[] = {
      {0, "exited with status 0"},
      {255 << 8, "exited with status 255"},
      {SIGTERM, "killed by signal 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "killed by signal 11 (SIGSEGV), core dumped"},
      {(SIGSTOP << 8) | 0x7f, "stopped by signal 19 (SIGSTOP)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(autopsy(c.status), c.text);
  }
}

TEST(ChildErrorStringifier, DescribesRealChildren) {
  EXPECT_EQ(autopsy(status_of_child([] { _exit(3); })), "exited with status 3");
  EXPECT_EQ(autopsy(status_of_child([] { raise(SIGKILL); })), "killed by signal 9 (SIGKILL)");
}

// Only where a core dump lands in the child's own directory (a plain
// core_pattern), so that nothing outside the fixture is written.
TEST(ChildErrorStringifier, DescribesARealCoreDump) {
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  // A leading '|' pipes the dump to a program and a slash names some other directory; only a bare
  // name is written to the child's working directory.
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core_pattern \"" << pattern << "\" would write outside the fixture";
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 4096) GTEST_SKIP() << "core dumps are not allowed here";
  char tmpl[] = "/tmp/ostrel-core-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int status = status_of_child([&] {
    struct rlimit lim {};
    // The soft limit is often 0, which suppresses dumps. A process may raise it up to its hard
    // limit without privilege; with no hard limit, 64 MiB is enough here.
    lim.rlim_cur = rl.rlim_max == RLIM_INFINITY ? (1u << 26) : rl.rlim_max;
    lim.rlim_max = rl.rlim_max;
    if (setrlimit(RLIMIT_CORE, &lim) != 0 || chdir(dir.c_str()) != 0) _exit(1);
    // An ignored SIGQUIT would be inherited from whatever started the tests, and raise() would
    // then do nothing.
    signal(SIGQUIT, SIG_DFL);
    raise(SIGQUIT);
  });
  // Removed before the checks below, so that a skip or a failure leaves no directory behind.
  std::filesystem::remove_all(dir);
  if (!WIFSIGNALED(status) || !WCOREDUMP(status)) GTEST_SKIP() << "the kernel wrote no core: " << autopsy(status);
  EXPECT_EQ(autopsy(status), "killed by signal 3 (SIGQUIT), core dumped");
}
