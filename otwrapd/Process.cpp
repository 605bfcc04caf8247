/*
 * Forks children that start from a known state of signals and descriptors, and offers a bounded
 * way to get a small result back from one. Both public fork functions lead into enter, which never
 * returns to the caller's code. run_in_child adds a pipe: the child writes its report there, the
 * parent reads until end of file or the deadline, then reaps the child and checks its status
 * before trusting the bytes.
 */
#include "otwrapd/Process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace otwrapd {

namespace {

constexpr std::size_t MOST_KEPT = 4;
constexpr int BODY_THREW = 70;
constexpr int SETUP_FAILED = 71;

// Leaves only through _exit, so no exit handlers run and no buffered output inherited from the
// parent is written twice.
[[noreturn]] void enter(std::span<const int> keep, const ProcessBody& body) noexcept {
  int status = BODY_THREW;
  try {
    // Ignoring comes before unblocking: a stop signal that was held back since the fork is then
    // dropped, not delivered.
    ignore_stop_signals();
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ::_exit(SETUP_FAILED);
    // Out of the way of 3, 4, ... first, so that no move overwrites a
    // descriptor still to be moved.
    std::array<int, MOST_KEPT> moved{};
    // With keep = {4, 3}, copying 4 straight onto 3 would lose the second descriptor. The copies
    // start at 5 instead, which also means dup3 never gets two equal numbers, an error for it.
    const int first_free = 3 + static_cast<int>(keep.size());
    for (std::size_t i = 0; i < keep.size(); ++i) {
      moved[i] = ::fcntl(keep[i], F_DUPFD_CLOEXEC, first_free);
      if (moved[i] < 0) ::_exit(SETUP_FAILED);
    }
    std::array<int, MOST_KEPT> numbers{};
    for (std::size_t i = 0; i < keep.size(); ++i) {
      numbers[i] = 3 + static_cast<int>(i);
      if (::dup3(moved[i], numbers[i], O_CLOEXEC) < 0) ::_exit(SETUP_FAILED);
    }
    // Closes the temporary copies along with whatever else was inherited.
    if (::close_range(static_cast<unsigned>(first_free), ~0U, 0) != 0) ::_exit(SETUP_FAILED);
    status = body(std::span<const int>(numbers.data(), keep.size()));
  } catch (...) {
    status = BODY_THREW;
  }
  ::_exit(status);
}

}  // namespace

pid_t fork_process(std::span<const int> keep, const ProcessBody& body) {
  if (keep.size() > MOST_KEPT) throw std::logic_error("fork_process: too many descriptors");
  const pid_t pid = ::fork();
  if (pid < 0) Ostrel::Util::throw_syserr("fork", "", errno);
  if (pid == 0) enter(keep, body);
  return pid;
}

std::optional<ChildReport> run_in_child(const std::function<ChildReport()>& body, std::size_t limit, int wait_ms) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Ostrel::Util::throw_syserr("pipe2", "", errno);
  Ostrel::Util::UniqueFd from_child(p[0]), to_parent(p[1]);
  const int keep[] = {to_parent.get()};
  const pid_t pid = fork_process(keep, [&](std::span<const int> fds) {
    const ChildReport r = body();
    const int head[2] = {r.first, r.second};
    // The two numbers go first in the machine's own int layout, which works because both ends are
    // the same program.
    return Ostrel::Util::write_all(fds[0], std::string(reinterpret_cast<const char*>(head), sizeof head) + r.text) ? 0
                                                                                                                   : 1;
  });
  // While the parent holds a write end, read would never see end of file and each run would last
  // until the deadline.
  to_parent.reset();
  std::string bytes;
  const std::size_t most = limit + 2 * sizeof(int);
  bool ended = false;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    struct pollfd pf = {from_child.get(), POLLIN, 0};
    const int n = left > 0 ? ::poll(&pf, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = ::read(from_child.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    // Reading goes on past the limit and drops the excess, so a child with a long text does not
    // block on a full pipe.
    if (bytes.size() < most) bytes.append(buf, std::min(most - bytes.size(), static_cast<std::size_t>(got)));
  }
  // The child is not reaped yet, so its pid cannot belong to another process.
  if (!ended) (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int head[2];
  // End of file alone is not enough: a child that died midway also closes the pipe, so status 0
  // and a whole head are required.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < sizeof head) return std::nullopt;
  std::memcpy(head, bytes.data(), sizeof head);
  return ChildReport{head[0], head[1], bytes.substr(sizeof head)};
}

void ignore_stop_signals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
  // An inherited SIG_IGN for SIGCHLD would let the kernel reap children itself, and waitpid would
  // lose their status.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

}  // namespace otwrapd
