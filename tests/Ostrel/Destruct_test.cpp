/*
 * Checks how the library detects that the process is being torn down, and when it calls that
 * teardown dangerous. Teardown can only be observed from destructors that run during exit, so
 * probe objects are destroyed in forked children and write what they see to a pipe the parent
 * reads. The harness and bincheck marks are process-wide; changing them in a child leaves the
 * parent's untouched.
 */
#include "Ostrel/Destruct.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The pipe's write end, set only in the child; probes report here.
int report_fd = -1;

// Writes the tag and the two answers as digits, so "s10" is probe s, in teardown, not dangerous. A
// plain write() needs no stream, which matters this late in the process.
void report(char tag) {
  using namespace Ostrel::Destruct;
  char line[4] = {tag, in_global_destruction() ? '1' : '0', in_dangerous_global_destruction() ? '1' : '0', '\n'};
  ssize_t n = write(report_fd, line, sizeof line);
  static_cast<void>(n);
}

struct Probe {
  char tag;
  ~Probe() { report(tag); }
};

// Runs body in a child that then calls exit(0); returns what the probes
// reported, one "tag teardown dangerous" line each.
template <class Body>
std::string child_reports(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    report_fd = fds[1];
    body();
    // exit() runs the destructors of static objects, which _exit() would skip, and those are what
    // is being tested.
    std::exit(0);
  }
  // The read loop ends only when no write end is left open, so the parent gives up its own.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

}  // namespace

TEST(Destruct, NotInTeardownWhileRunning) {
  EXPECT_FALSE(Ostrel::Destruct::in_global_destruction());
  EXPECT_FALSE(Ostrel::Destruct::in_dangerous_global_destruction());
  EXPECT_TRUE(Ostrel::Destruct::test_harness_loaded());
}

TEST(Destruct, BinCheckPresenceIsWhatWasLastDeclared) {
  EXPECT_TRUE(Ostrel::Destruct::bincheck_present());  // Ostrel/BinCheck is linked in
  // The mark is taken away and then declared again, which also leaves it set for the tests that
  // follow.
  Ostrel::Destruct::_forget_bincheck();
  EXPECT_FALSE(Ostrel::Destruct::bincheck_present());
  Ostrel::Destruct::declare_bincheck_present();
  EXPECT_TRUE(Ostrel::Destruct::bincheck_present());
}

// A static constructed late (after main started) is still destroyed inside
// the teardown; an object released before exit is not.
TEST(Destruct, StaticObjectsSeeTheTeardownAutomaticOnesDoNot) {
  std::string out = child_reports([] {
    { Probe early{'a'}; }
    // Built when the child reaches this line and destroyed by exit(), whereas the probe above goes
    // at its closing brace.
    static Probe late{'s'};
  });
  EXPECT_EQ(out, "a00\ns10\n");
}

TEST(Destruct, DangerousOnlyWithoutHarnessAndWithBinCheck) {
  struct Case {
    bool forget_harness, bincheck;
    const char* expected;
  };
  // Each of the first two rows lacks one condition and gives 0; only the third, with the harness
  // forgotten and bincheck present, gives 1.
  const Case cases[] = {
      {false, true, "s10\n"},
      {true, false, "s10\n"},
      {true, true, "s11\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "no harness " << c.forget_harness << " bincheck " << c.bincheck);
    std::string out = child_reports([&c] {
      if (c.forget_harness) Ostrel::Destruct::_forget_test_harness();
      if (c.bincheck)
        Ostrel::Destruct::declare_bincheck_present();
      else
        Ostrel::Destruct::_forget_bincheck();
      // The parent never runs this body, so the static is built afresh in each child although the
      // loop comes here three times.
      static Probe late{'s'};
    });
    EXPECT_EQ(out, c.expected);
  }
}
