// Packing and unpacking of UNIX-domain addresses as byte strings, and the
// one-call connect used by the daemon client and the name-service probe.
//
// A file-system name is packed as the little-endian family followed by the
// name and one terminating NUL (so 107 bytes is the longest name that fits
// the kernel's 108-byte sun_path with its terminator). A name that starts
// with NUL is an abstract address: the kernel takes every byte of the given
// length as the name, so it is packed without a terminator.
#include "Ostrel/Socket/UNIX/Micro.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel::Socket::UNIX::Micro {

namespace {

constexpr char kMarker = '\0';
constexpr unsigned kFamily = AF_UNIX;

static_assert(offsetof(struct sockaddr_un, sun_path) == 2, "the packed form assumes a 2-byte family");
static_assert(sizeof(sockaddr_un::sun_path) == MAX_PATH_LENGTH + 1,
              "a file-system name and its terminator fill sun_path exactly");

// A warning straight to standard error, errno kept for the caller.
void warn_stderr(const std::string& text) {
  Util::ErrnoGuard keep;
  Util::write_all(STDERR_FILENO, text + "\n");  // nowhere left to report a failure to warn
}

}  // namespace

std::string micro_sockaddr_un(std::string_view name) {
  if (name.size() > MAX_PATH_LENGTH) {
    throw std::runtime_error("micro_sockaddr_un: socket name '" + std::string(name) + "' is " +
                             std::to_string(name.size() - MAX_PATH_LENGTH) + " byte(s) too long (maximum " +
                             std::to_string(MAX_PATH_LENGTH) + ")");
  }
  std::string out;
  out.reserve(2 + name.size() + 1);
  out += static_cast<char>(kFamily & 0xff);
  out += static_cast<char>((kFamily >> 8) & 0xff);
  out += name;
  if (name.empty() || name.front() != kMarker) out += '\0';
  return out;
}

std::string unpack_sockaddr_un(std::string_view address) {
  if (address.size() <= 2) return std::string();
  std::string_view rest = address.substr(2);
  if (rest.front() == kMarker) return std::string(rest);
  return std::string(rest.substr(0, rest.find('\0')));
}

namespace {

// The address of name for the kernel, and its length.
socklen_t address_of(std::string_view name, struct sockaddr_un& addr) {
  const std::string packed = micro_sockaddr_un(name);
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;  // host order for the kernel, whatever the packing
  const std::size_t name_bytes = packed.size() - 2;
  std::memcpy(addr.sun_path, packed.data() + 2, name_bytes);
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_bytes);
}

}  // namespace

bool connect_by(Ostrel::Util::UniqueFd& handle, std::string_view name, std::chrono::steady_clock::time_point deadline) {
  struct sockaddr_un addr;
  const socklen_t len = address_of(name, addr);
  handle.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!handle) {
    const int socket_errno = errno;
    warn_stderr(Ostrel::Util::syserr("socket", "", socket_errno));
    errno = socket_errno;
    return false;
  }
  // A full backlog empties as the daemon accepts; look again after 1 ms,
  // then less and less often, at most every 50 ms.
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (::connect(handle.get(), reinterpret_cast<const struct sockaddr*>(&addr), len) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      errno = ETIMEDOUT;
      return false;
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(pause, left);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    ts.tv_nsec = static_cast<long>((wait - std::chrono::seconds(ts.tv_sec)) / std::chrono::nanoseconds(1));
    ::nanosleep(&ts, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool connect(Ostrel::Util::UniqueFd& handle, std::string_view name) {
  handle.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int socket_errno = errno;
  if (!handle) warn_stderr(Ostrel::Util::syserr("socket", "", socket_errno));

  const std::string packed = micro_sockaddr_un(name);
  if (!handle) {
    // Connecting descriptor -1 would only replace the useful reason
    // (EMFILE, ENFILE ...) by EBADF.
    errno = socket_errno;
    return false;
  }

  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;  // host order for the kernel, whatever the packing
  const std::size_t name_bytes = packed.size() - 2;
  std::memcpy(addr.sun_path, packed.data() + 2, name_bytes);
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_bytes);
  return ::connect(handle.get(), reinterpret_cast<const struct sockaddr*>(&addr), len) == 0;
}

}  // namespace Ostrel::Socket::UNIX::Micro
