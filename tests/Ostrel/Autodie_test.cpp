/*
 * Drives the signal-guarded read and write wrappers over real pipes, with a forked child at the
 * other end. The tests cover a read interrupted by a signal, a write larger than the pipe can
 * hold, and a bad descriptor. What a child finds reaches the parent through its exit status, since
 * a failed expectation inside the child would go unseen.
 */
#include "Ostrel/Autodie.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "Ostrel/Util/UniqueFd.hpp"

using Ostrel::Util::UniqueFd;

namespace {
void on_signal(int) {}
}  // namespace

// A signal arrives while the read waits (no SA_RESTART): the read is retried.
TEST(Autodie, ReadRetriesAfterASignalAndStopsAtEnd) {
  struct sigaction sa {
  }, old{};
  // The braces above zero the structure, so sa_flags is 0 and a blocked read returns EINTR instead
  // of being resumed by the kernel.
  sa.sa_handler = on_signal;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]);
  const pid_t parent = getpid();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    usleep(50000);
    // The first pause lets the parent enter its read; the second holds the data back until the
    // signal has interrupted it.
    kill(parent, SIGUSR1);
    usleep(50000);
    _exit(write(p[1], "data", 4) == 4 ? 0 : 1);
  }
  // While the parent held its own write end open, the second read would wait forever instead of
  // returning 0 at the end.
  close(p[1]);
  // The old content shows that a read replaces the buffer rather than appending to it; at the end
  // it is left empty.
  std::string buf = "old";
  EXPECT_EQ(Ostrel::Autodie::sysread_sigguard(r.get(), buf, 262144), 4u);
  EXPECT_EQ(buf, "data");
  EXPECT_EQ(Ostrel::Autodie::sysread_sigguard(r.get(), buf, 262144), 0u);
  EXPECT_EQ(buf, "");
  waitpid(pid, nullptr, 0);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(Autodie, WriteDeliversAllOfALargeBuffer) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  const std::string big(1 << 20, 'z');  // far beyond the pipe's capacity
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Without this the child would itself keep the pipe open for writing, and its read loop would
    // never see the end.
    w.reset();
    std::string all, piece;
    while (Ostrel::Autodie::sysread_sigguard(r.get(), piece, 65536) > 0) all += piece;
    _exit(all == big ? 0 : 1);
  }
  r.reset();
  Ostrel::Autodie::syswrite_sigguard(w.get(), big);
  w.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Autodie, OtherFailuresThrowWithTheSystemText) {
  std::string buf;
  try {
    Ostrel::Autodie::sysread_sigguard(-1, buf, 10);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read: Bad file descriptor");
  }
  try {
    Ostrel::Autodie::syswrite_sigguard(-1, "x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write: Bad file descriptor");
  }
}
