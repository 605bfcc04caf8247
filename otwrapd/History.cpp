#include "otwrapd/History.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "otwrapd/Spool.hpp"

namespace otwrapd {

using Ostrel::Util::throw_syserr;
using Ostrel::Util::UniqueFd;

namespace {

std::optional<unsigned long long> generation_number(std::string_view name) {
  unsigned long long n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || name[0] == '0' || ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return n;
}

std::string path_of(const std::string& state_dir, std::string_view user) { return state_dir + "/" + std::string(user); }

}  // namespace

bool usable_user_name(std::string_view user) {
  return !user.empty() && user.size() <= 255 && user[0] != '.' && user.find('/') == std::string_view::npos &&
         user.find('\0') == std::string_view::npos;
}

std::string user_dir(const std::string& state_dir, std::string_view user) {
  if (!usable_user_name(user)) throw std::runtime_error("unusable user name for the history");
  const std::string dir = path_of(state_dir, user);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_syserr("mkdir", dir, errno);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) throw_syserr("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    throw std::runtime_error(dir + " is not a directory that only root can write");
  return dir;
}

std::vector<Generation> generations(const std::string& state_dir, std::string_view user) {
  std::vector<Generation> out;
  if (!usable_user_name(user)) return out;
  const std::string dir = path_of(state_dir, user);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return out;
    throw_syserr("opendir", dir, errno);
  }
  while (const dirent* e = ::readdir(d.get())) {
    std::optional<unsigned long long> n = generation_number(e->d_name);
    if (!n) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({*n, st.st_mtime, static_cast<std::size_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const Generation& a, const Generation& b) { return a.number < b.number; });
  return out;
}

std::optional<std::string> generation_text(const std::string& state_dir, std::string_view user,
                                           unsigned long long number) {
  if (!usable_user_name(user)) return std::nullopt;
  const std::string path = path_of(state_dir, user) + "/" + std::to_string(number);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw_syserr("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_syserr("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> text = read_bounded(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!text) throw std::runtime_error(path + " changed while it was read");
  return text;
}

unsigned long long keep_generation(const std::string& state_dir, std::string_view user, std::string_view text,
                                   std::size_t keep) {
  if (keep == 0) return 0;
  const std::string dir = user_dir(state_dir, user);
  const std::vector<Generation> have = generations(state_dir, user);
  const unsigned long long next = have.empty() ? 1 : have.back().number + 1;

  const std::string final_path = dir + "/" + std::to_string(next);
  const std::string temp_path = dir + "/.new." + std::to_string(next) + "." + std::to_string(::getpid());
  {
    UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_syserr("open", temp_path, errno);
    if (!Ostrel::Util::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(temp_path.c_str());
      throw_syserr("write", temp_path, err);
    }
    if (fd.close() != 0) {
      const int err = errno;
      ::unlink(temp_path.c_str());
      throw_syserr("close", temp_path, err);
    }
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    throw_syserr("rename", final_path, err);
  }
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());

  for (const Generation& g : have)
    if (g.number + keep <= next) (void)::unlink((dir + "/" + std::to_string(g.number)).c_str());
  return next;
}

std::string history_line(const Generation& g, std::string_view text) {
  char when[32];
  struct tm tm {};
  ::gmtime_r(&g.time, &tm);
  const std::size_t n = ::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::to_string(g.number) + " " + std::string(when, n) + " " + std::to_string(g.size) + " ";
  const std::string_view first = text.substr(0, text.find('\n'));
  for (char c : first.substr(0, 72)) line += (c >= 0x20 && c < 0x7f) ? c : '?';
  return line;
}

UniqueFd open_user_lock(const std::string& dir) {
  const std::string path = dir + "/.lock";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_syserr("open", path, errno);
  return fd;
}

namespace {
void on_alarm(int) {}
}  // namespace

bool take_lock(int fd, int wait_ms) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) throw_syserr("flock", ".lock", errno);
  if (wait_ms <= 0) return false;
  // Waits in the kernel's queue, which hands the lock on in the order it
  // was asked for, the moment it is released; a timer ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  struct sigaction alarm {
  }, before{};
  alarm.sa_handler = on_alarm;  // no SA_RESTART: the timer interrupts flock
  sigemptyset(&alarm.sa_mask);
  if (::sigaction(SIGALRM, &alarm, &before) != 0) throw_syserr("sigaction", "SIGALRM", errno);
  const struct itimerval timer = {{0, 0}, {wait_ms / 1000, (wait_ms % 1000) * 1000}};
  const struct itimerval off = {{0, 0}, {0, 0}};
  if (::setitimer(ITIMER_REAL, &timer, nullptr) != 0) throw_syserr("setitimer", "", errno);
  bool locked = false;
  int error = 0;
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) {
      locked = true;
      break;
    }
    if (errno != EINTR) {
      error = errno;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  (void)::setitimer(ITIMER_REAL, &off, nullptr);
  (void)::sigaction(SIGALRM, &before, nullptr);
  if (error != 0) throw_syserr("flock", ".lock", error);
  return locked;
}

UniqueFd lock_history(const std::string& dir, int wait_ms) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_syserr("open", dir, errno);
  if (!take_lock(fd.get(), wait_ms)) return UniqueFd();
  return fd;
}

UniqueFd lock_history_to_read(const std::string& state_dir, std::string_view user, int wait_ms) {
  const std::string dir = path_of(state_dir, user);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return UniqueFd();
  UniqueFd lock = lock_history(dir, wait_ms);
  if (!lock) throw std::runtime_error("the history of " + std::string(user) + " is busy");
  return lock;
}

UniqueFd lock_user(const std::string& dir, int wait_ms) {
  UniqueFd fd = open_user_lock(dir);
  if (!take_lock(fd.get(), wait_ms)) return UniqueFd();
  return fd;
}

}  // namespace otwrapd
