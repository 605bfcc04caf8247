#include "otwrapd/SystemCrontab.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Vorrel.hpp"

namespace otwrapd {

using Ostrel::Util::throw_syserr;
using Ostrel::Util::UniqueFd;

namespace {

// The mark, scrambled at compile time; only the scrambled bytes reach the
// executable. Keep in step with the mark in bin/main.cpp (a test checks both).
constexpr unsigned char kKey = 0x5a;
template <std::size_t N>
constexpr std::array<unsigned char, N - 1> scramble(const char (&text)[N]) {
  std::array<unsigned char, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<unsigned char>(text[i]) ^ kKey;
  return out;
}
constexpr auto kScrambledMark = scramble("OSTREL-CRONTAB-COMMAND-MARK:b3e1c07d5a");

long long ms_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

enum class Drained { Data, Nothing, End };

// Reads what is there. Bytes past the limit are read and dropped, so the
// program never blocks on a full pipe.
Drained drain(int fd, std::string& output, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return Drained::Nothing;
    if (got <= 0) return Drained::End;
    const std::size_t room = CRONTAB_OUTPUT_LIMIT - std::min(CRONTAB_OUTPUT_LIMIT, output.size());
    output.append(buf, std::min(room, static_cast<std::size_t>(got)));
    return Drained::Data;
  }
}

}  // namespace

std::optional<std::string> default_system_crontab() { return Ostrel::Vorrel::get_system_binary("crontab"); }

std::string command_mark() {
  volatile unsigned char key = kKey;  // keeps the compiler from folding the mark back together
  std::string mark(kScrambledMark.size(), '\0');
  for (std::size_t i = 0; i < kScrambledMark.size(); ++i) mark[i] = static_cast<char>(kScrambledMark[i] ^ key);
  return mark;
}

bool holds_command_mark(const std::string& path) {
  const std::string mark = command_mark();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw_syserr("open", path, errno);
  // Chunks overlap by the mark's length less one, so a mark across a chunk
  // boundary is found.
  std::string buf(1 << 16, '\0');
  std::size_t kept = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data() + kept, buf.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_syserr("read", path, errno);
    if (n == 0) return false;
    const std::size_t have = kept + static_cast<std::size_t>(n);
    if (std::string_view(buf.data(), have).find(mark) != std::string_view::npos) return true;
    kept = std::min(have, mark.size() - 1);
    std::copy(buf.data() + have - kept, buf.data() + have, buf.data());
  }
}

std::optional<std::string> refuse_program(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return "the system crontab " + Ostrel::Util::syserr("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "the system crontab " + Ostrel::Util::syserr("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return "the system crontab " + path + " is not a regular file";
  if (st.st_uid != 0) return "the system crontab " + path + " is not owned by root";
  if ((st.st_mode & 022) != 0) return "the system crontab " + path + " is writable by group or others";
  if ((st.st_mode & 0111) == 0) return "the system crontab " + path + " is not executable";
  try {
    if (holds_command_mark(path))
      return path + " is this project's crontab command, not the system crontab: give --crontab";
  } catch (const std::exception& e) {
    return std::string("the system crontab ") + e.what();
  }
  return std::nullopt;
}

CrontabRun run_crontab(const std::string& program, const std::vector<std::string>& args, std::string_view stdin_text,
                       int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  UniqueFd input(::memfd_create("crontab-text", MFD_CLOEXEC));
  if (!input) throw_syserr("memfd_create", "", errno);
  if (!Ostrel::Util::write_all(input.get(), stdin_text)) throw_syserr("write", "memfd", errno);
  if (::lseek(input.get(), 0, SEEK_SET) != 0) throw_syserr("lseek", "memfd", errno);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw_syserr("pipe2", "", errno);
  UniqueFd out_r(p[0]), out_w(p[1]);
  // Only the daemon's end is non-blocking; the program writes as usual.
  if (::fcntl(out_r.get(), F_SETFL, O_NONBLOCK) != 0) throw_syserr("fcntl", "pipe", errno);

  std::vector<std::string> argv_text{"crontab"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_path(CRONTAB_PATH_ENV), env_locale(CRONTAB_LOCALE_ENV);
  char* envp[] = {env_path.data(), env_locale.data(), nullptr};
  const int in_fd = input.get(), out_fd = out_w.get();

  // vfork: the child borrows this process's memory until it execs, so no
  // page tables are copied and no stack is mapped for it. It only calls
  // async-signal-safe functions on what was prepared above, with every
  // signal blocked until just before the exec, and leaves the errno of a
  // failed exec where this process finds it.
  sigset_t all, old;
  sigfillset(&all);
  if (::sigprocmask(SIG_SETMASK, &all, &old) != 0) throw_syserr("sigprocmask", "", errno);
  volatile int exec_errno = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0 ||
        ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      exec_errno = errno;
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp);
    exec_errno = errno;
    ::_exit(127);
  }
  const int fork_errno = errno;
  (void)::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_syserr("vfork", program, fork_errno);
  if (exec_errno != 0) {
    const int err = exec_errno;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw_syserr("execve", program, err);
  }
  out_w.reset();
  input.reset();

  CrontabRun run;
  // The program's end is seen through a pidfd, so the answer goes out the
  // moment it exits rather than at the next tick of a polling loop.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  char buf[8192];
  bool output_open = true;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      run.wait_status = status;
      break;
    }
    if (w < 0 && errno != EINTR) throw_syserr("waitpid", program, errno);
    const long long left = ms_left(deadline);
    if (left <= 0) {
      run.timed_out = true;
      (void)::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.wait_status = status;
      return run;
    }
    struct pollfd pfd[2] = {{output_open ? out_r.get() : -1, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    // Without a pidfd (an old kernel) the wait is re-checked every 5 ms.
    const int wait_ms = exited ? static_cast<int>(std::min(left, 1LL << 30)) : static_cast<int>(std::min(left, 5LL));
    const int n = ::poll(pfd, 2, output_open || exited ? wait_ms : 0);
    if (n < 0 && errno != EINTR) throw_syserr("poll", program, errno);
    if (!output_open && !exited && n == 0) {
      struct timespec pause = {0, 5000000};
      ::nanosleep(&pause, nullptr);
    }
    if (n > 0 && output_open && (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)))
      output_open = drain(out_r.get(), run.output, buf, sizeof buf) != Drained::End;
  }
  // What it wrote just before it ended.
  while (output_open && drain(out_r.get(), run.output, buf, sizeof buf) == Drained::Data) {
  }
  return run;
}

}  // namespace otwrapd
