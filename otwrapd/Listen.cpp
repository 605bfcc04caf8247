#include "otwrapd/Listen.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "Ostrel/Util/SysError.hpp"

namespace otwrapd {

using Ostrel::Util::syserr;
using Ostrel::Util::UniqueFd;

namespace {

constexpr int SD_LISTEN_FDS_START = 3;

// An unset, empty or partly numeric variable ("3x") and one out of range for long give the same
// answer, nothing.
std::optional<long> env_number(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  long n = 0;
  const std::string_view s(v);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

bool fill_address(struct sockaddr_un& a, socklen_t& len, std::string_view path) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL: with Linux's 108 bytes the longest accepted path has
  // 107.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// The directory part by text alone: "/run/a.sock" gives "/run", "/a.sock" gives "/", and "a.sock"
// gives ".".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<Listener> activated_listener() {
  const std::optional<long> pid = env_number("LISTEN_PID");
  const std::optional<long> fds = env_number("LISTEN_FDS");
  // Decided before the variables are removed, but they are removed in either case, so a child
  // never inherits values meant for another process.
  const bool for_us = pid && fds && *pid == static_cast<long>(::getpid()) && *fds >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!for_us) return std::nullopt;
  // The second bound keeps the sum with SD_LISTEN_FDS_START within int, whatever count the
  // variable holds.
  for (long i = 0; i < *fds && i < INT_MAX - SD_LISTEN_FDS_START; ++i) {
    const int fd = SD_LISTEN_FDS_START + static_cast<int>(i);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  int type = 0, listening = 0;
  struct sockaddr_storage addr {};
  socklen_t tlen = sizeof type, llen = sizeof listening, alen = sizeof addr;
  if (::getsockopt(SD_LISTEN_FDS_START, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
      ::getsockopt(SD_LISTEN_FDS_START, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 ||
      ::getsockname(SD_LISTEN_FDS_START, reinterpret_cast<struct sockaddr*>(&addr), &alen) != 0 ||
      addr.ss_family != AF_UNIX || type != SOCK_STREAM || !listening)
    throw StartError("descriptor 3 from socket activation is not a listening UNIX stream socket");
  Listener l;
  // From here the Listener owns descriptor 3 and closes it when it is destroyed.
  l.fd.reset(SD_LISTEN_FDS_START);
  l.activated = true;
  return l;
}

std::optional<std::string> writable_by_others(const std::string& dir) {
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) return syserr("realpath", dir, errno);
  std::string path(resolved);
  bool below_is_roots = false;  // the entry below path on the way down to dir, once there is one
  for (bool leaf = true;; leaf = false) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return syserr("stat", path, errno);
    // A sticky directory of root's keeps others from renaming or removing an
    // entry of root's in it (/tmp above a directory of root's, say).
    const bool sticky_guard = !leaf && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && below_is_roots;
    if (st.st_uid != 0 || ((st.st_mode & 022) != 0 && !sticky_guard)) return path;
    if (path == "/") return std::nullopt;
    below_is_roots = st.st_uid == 0;
    path = parent_of(path);
  }
}

Listener bind_listener(const std::string& path, const StepHook& after_step) {
  auto step = [&](std::string_view name) {
    if (after_step) after_step(name);
  };
  struct sockaddr_un addr;
  socklen_t addr_len = 0;
  if (path.empty() || path[0] != '/') throw StartError("the socket path " + path + " is not absolute");
  if (!fill_address(addr, addr_len, path)) throw StartError("the socket path " + path + " is too long");

  const std::string dir = parent_of(path);
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // mkdir applied the umask; the directory must be exactly root's 0755.
    if (::chmod(dir.c_str(), 0755) != 0) throw StartError(syserr("chmod", dir, errno));
  } else if (errno != EEXIST) {
    throw StartError(syserr("mkdir", dir, errno));
  }
  if (std::optional<std::string> bad = writable_by_others(dir))
    throw StartError("refusing the socket " + path + ": " +
                     (bad->find(": ") != std::string::npos ? *bad : *bad + " is writable by a user other than root"));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw StartError(syserr("socket", "", errno));

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw StartError(path + " exists and is not a socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) throw StartError(syserr("socket", "", errno));
    if (::connect(probe.get(), reinterpret_cast<struct sockaddr*>(&addr), addr_len) == 0)
      throw StartError("already running: a daemon is listening on " + path);
    if (errno != ECONNREFUSED && errno != ENOENT) throw StartError(syserr("connect", path, errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw StartError(syserr("unlink", path, errno));
  } else if (errno != ENOENT) {
    throw StartError(syserr("lstat", path, errno));
  }

  // bind() makes the file with 0777 less the umask: under this umask it is
  // 0666 from its first moment, where a chmod after it would leave users a
  // moment of EACCES. (Made elsewhere and moved into place, the socket
  // would keep the other name as its address, which ss and /proc/net/unix
  // show.) The process is still single-threaded here, so the process-wide
  // umask is changed for this call alone. The chmod after it matters only
  // when a default ACL of the directory, not the umask, gave the mode.
  const mode_t umask_before = ::umask(0111);
  const int bound = ::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), addr_len);
  const int bind_errno = errno;
  ::umask(umask_before);
  if (bound != 0) throw StartError(syserr("bind", path, bind_errno));
  step("bind");
  if (::chmod(path.c_str(), 0666) != 0) throw StartError(syserr("chmod", path, errno));
  step("chmod");
  if (::listen(fd.get(), SOMAXCONN) != 0) throw StartError(syserr("listen", path, errno));
  step("listen");
  if (::lstat(path.c_str(), &st) != 0) throw StartError(syserr("lstat", path, errno));

  Listener l;
  l.fd = std::move(fd);
  l.path = path;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  return l;
}

void remove_socket_file(const Listener& l) {
  if (l.activated || l.path.empty()) return;
  struct stat st;
  // Another daemon may have replaced the file at this path since; a different device or inode
  // means it is not ours to remove.
  if (::lstat(l.path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino) (void)::unlink(l.path.c_str());
}

Notifier::Notifier() {
  if (const char* v = ::getenv("NOTIFY_SOCKET")) address_ = v;
  ::unsetenv("NOTIFY_SOCKET");
}

void Notifier::send(std::string_view state) const {
  if (address_.empty() || (address_[0] != '/' && address_[0] != '@')) return;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Unlike fill_address this allows a name that fills sun_path completely, because the length
  // passed below counts no closing NUL.
  if (address_.size() > sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is exactly the bytes counted here, so a NUL at the end would name another
  // socket. "@ab" is sent as three bytes: NUL, a, b.
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + address_.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr), len);
}

}  // namespace otwrapd
