/*
 * Keeps a user's replaced crontabs as files named by rising numbers, in a directory per user below
 * the state directory. A Dir pairs an open descriptor with its path: files are reached through the
 * descriptor, and the path serves mostly for messages. Listing, reading and keeping generations
 * take no lock themselves; the caller holds the one from lock_history around them, or two writers
 * could pick the same number. The user's lock is a separate one, on the file .lock.
 */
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

using Ostrel::Util::syserr;
using Ostrel::Util::throw_syserr;
using Ostrel::Util::UniqueFd;

namespace {

// Accepts plain decimal without a leading zero, so each number has one spelling: "7" is 7, while
// "07", "0", "7x" and a number too large for the type are refused. Names such as ".lock" fail as
// well, which keeps them out of the listing.
std::optional<unsigned long long> generation_number(std::string_view name) {
  unsigned long long n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || name[0] == '0' || ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return n;
}

}  // namespace

// The name becomes a single path component, so a slash or a leading dot (and with it "..") is
// refused, and so is a NUL, at which c_str() would end the name early.
bool usable_user_name(std::string_view user) {
  return !user.empty() && user.size() <= 255 && user[0] != '.' && user.find('/') == std::string_view::npos &&
         user.find('\0') == std::string_view::npos;
}

namespace {

// 022 are the write bits of group and others: mode 0755 leaves 0 and passes, 0775 leaves 020 and
// is refused.
bool roots_alone(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Owns fd from here on, so a throw closes it. The check is made on the open descriptor, not the
// path, so it holds for the very directory that is used afterwards.
Dir checked(UniqueFd fd, std::string path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_syserr("fstat", path, errno);
  if (!roots_alone(st)) throw std::runtime_error(path + " is not a directory that only root can write");
  return {std::move(fd), std::move(path)};
}

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::optional<Dir> open_state_dir(const std::string& path, bool create) {
  if (!create) {
    struct stat st;
    // Only a missing directory gives nothing; after another lstat error the open below fails or
    // succeeds on its own and reports it.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  } else if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir applied the umask; the directory must be exactly root's 0700.
    if (::chmod(path.c_str(), 0700) != 0) throw std::runtime_error(syserr("chmod", path, errno));
  } else if (errno != EEXIST) {
    throw std::runtime_error("the state directory " + syserr("mkdir", path, errno));
  }
  UniqueFd fd(::open(path.c_str(), DIR_FLAGS));
  if (!fd) throw std::runtime_error("the state directory " + syserr("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(syserr("fstat", path, errno));
  if (!roots_alone(st))
    throw std::runtime_error("the state directory " + path + " is not a directory that only root can write");
  return Dir{std::move(fd), path};
}

// Takes over fd, which the returned Dir will close, and checks nothing: the descriptor must come
// from a directory that was already checked.
Dir state_dir_of(int fd, std::string path) { return {UniqueFd(fd), std::move(path)}; }

Dir user_dir(const Dir& state, std::string_view user) {
  if (!usable_user_name(user)) throw std::runtime_error("unusable user name for the history");
  const std::string name(user), path = state.path + "/" + name;
  // A directory that exists already is fine here, because it is opened without following a link
  // and then checked like a new one.
  if (::mkdirat(state.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) throw_syserr("mkdir", path, errno);
  UniqueFd fd(::openat(state.fd.get(), name.c_str(), DIR_FLAGS));
  if (!fd) throw_syserr("open", path, errno);
  return checked(std::move(fd), path);
}

std::optional<Dir> existing_user_dir(const Dir& state, std::string_view user) {
  // Unlike user_dir, which throws, this treats an unusable name as having no history.
  if (!usable_user_name(user)) return std::nullopt;
  const std::string name(user), path = state.path + "/" + name;
  UniqueFd fd(::openat(state.fd.get(), name.c_str(), DIR_FLAGS));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw_syserr("open", path, errno);
  }
  return checked(std::move(fd), path);
}

std::vector<Generation> generations(const Dir& user) {
  std::vector<Generation> out;
  // A descriptor of its own: readdir moves its position.
  UniqueFd fd(::openat(user.fd.get(), ".", DIR_FLAGS));
  if (!fd) throw_syserr("open", user.path, errno);
  // Once fdopendir succeeds, closedir closes the descriptor, so fd must let go of it or it would
  // be closed twice. If it fails, fd still owns it.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd.get()), ::closedir);
  if (!d) throw_syserr("opendir", user.path, errno);
  (void)fd.release();
  while (const dirent* e = ::readdir(d.get())) {
    std::optional<unsigned long long> n = generation_number(e->d_name);
    if (!n) continue;
    struct stat st;
    // Links are not followed, so a link with a number for a name is skipped, as is an entry that
    // vanished since readdir.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({*n, st.st_mtime, static_cast<std::size_t>(st.st_size)});
  }
  // readdir promises no order. Callers rely on back() being the newest, and sorting by number puts
  // 10 after 9, which names would not.
  std::sort(out.begin(), out.end(), [](const Generation& a, const Generation& b) { return a.number < b.number; });
  return out;
}

std::optional<std::string> generation_text(const Dir& user, unsigned long long number) {
  const std::string name = std::to_string(number), path = user.path + "/" + name;
  // The file type is known only after the open; O_NONBLOCK keeps the open from hanging if the name
  // is a FIFO.
  UniqueFd fd(::openat(user.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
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

// Returns the number given to the text, or 0 when keep is 0 and nothing is written. The file is
// written under another name and renamed when complete, so a number never names a partly written
// text.
unsigned long long keep_generation(const Dir& user, std::string_view text, std::size_t keep) {
  if (keep == 0) return 0;
  const int dir = user.fd.get();
  const std::vector<Generation> have = generations(user);
  const unsigned long long next = have.empty() ? 1 : have.back().number + 1;

  const std::string final_name = std::to_string(next);
  // The leading dot makes generation_number refuse the name, so a file left by an interrupted
  // write is not listed as a generation.
  const std::string temp_name = ".new." + final_name + "." + std::to_string(::getpid());
  const std::string temp_path = user.path + "/" + temp_name;
  {
    UniqueFd fd(::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_syserr("open", temp_path, errno);
    // Synced before the rename, so that after a crash the final name does not point at data that
    // never reached the disk.
    if (!Ostrel::Util::write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
      // Saved first, because unlinkat may overwrite errno.
      const int err = errno;
      ::unlinkat(dir, temp_name.c_str(), 0);
      throw_syserr("write", temp_path, err);
    }
    if (fd.close() != 0) {
      const int err = errno;
      ::unlinkat(dir, temp_name.c_str(), 0);
      throw_syserr("close", temp_path, err);
    }
  }
  if (::renameat(dir, temp_name.c_str(), dir, final_name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp_name.c_str(), 0);
    throw_syserr("rename", user.path + "/" + final_name, err);
  }
  (void)::fsync(dir);

  // Old texts go only after the new one is in place. With keep 3, generations 4, 5, 6 and next 7,
  // 4 + 3 <= 7 removes 4 and leaves 5, 6, 7. It goes by number, not by count, so gaps leave fewer
  // files.
  for (const Generation& g : have)
    if (g.number + keep <= next) (void)::unlinkat(dir, std::to_string(g.number).c_str(), 0);
  return next;
}

std::string history_line(const Generation& g, std::string_view text) {
  char when[32];
  struct tm tm {};
  ::gmtime_r(&g.time, &tm);
  const std::size_t n = ::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::to_string(g.number) + " " + std::string(when, n) + " " + std::to_string(g.size) + " ";
  const std::string_view first = text.substr(0, text.find('\n'));
  // At most 72 bytes of the first line; others than printable ASCII become '?', so a tab or each
  // byte of a UTF-8 letter cannot disturb the terminal or the one-line format.
  for (char c : first.substr(0, 72)) line += (c >= 0x20 && c < 0x7f) ? c : '?';
  return line;
}

UniqueFd open_user_lock(const Dir& user) {
  UniqueFd fd(::openat(user.fd.get(), ".lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_syserr("open", user.path + "/.lock", errno);
  return fd;
}

namespace {
// Does nothing, but has to exist: by default SIGALRM would end the process instead of interrupting
// flock.
void on_alarm(int) {}
}  // namespace

// Returns false when the lock stayed busy and throws on other errors. While it waits it uses the
// process-wide SIGALRM and real-time timer; the handler is put back afterwards but an earlier
// timer is not, so the caller must not have one running.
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
  // Fires once, as the interval is zero; 1500 ms becomes 1 s and 500000 µs.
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
    // Other signals interrupt flock too, so only the clock decides whether the wait is over;
    // before the deadline the lock is asked for again.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  (void)::setitimer(ITIMER_REAL, &off, nullptr);
  (void)::sigaction(SIGALRM, &before, nullptr);
  // Thrown only now, so that the timer is off and the old handler is back on this path too.
  if (error != 0) throw_syserr("flock", ".lock", error);
  return locked;
}

// Locks the directory itself and not .lock, so the history can be read while a crontab run holds
// the user's lock. The result is invalid when the wait ran out; closing it releases the lock.
UniqueFd lock_history(const Dir& user, int wait_ms) {
  // A description of its own, so that the lock is this one's alone.
  UniqueFd fd(::openat(user.fd.get(), ".", DIR_FLAGS));
  if (!fd) throw_syserr("open", user.path, errno);
  if (!take_lock(fd.get(), wait_ms)) return UniqueFd();
  return fd;
}

UniqueFd lock_user(const Dir& user, int wait_ms) {
  // Opened anew for each call, since flock belongs to the open file: two calls exclude each other
  // even within one process.
  UniqueFd fd = open_user_lock(user);
  if (!take_lock(fd.get(), wait_ms)) return UniqueFd();
  return fd;
}

}  // namespace otwrapd
