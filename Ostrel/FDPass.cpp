/*
 * Moves descriptors between processes as SCM_RIGHTS control data beside ordinary bytes. The
 * shorter send forms end in the one that takes a span, which builds a single control message; the
 * receiving functions walk the control headers that arrive. Calls interrupted by a signal are
 * repeated. Received descriptors are new ones in this process: receive hands them over inside
 * UniqueFd, while recv returns a bare number for the caller to close.
 */
#include "Ostrel/FDPass.hpp"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace Ostrel::FDPass {

bool send(int socket_fd, int fd_to_pass) {
  const char byte = 'F';
  return send(socket_fd, fd_to_pass, &byte, 1);
}

bool send(int socket_fd, int fd_to_pass, const void* data, std::size_t size, int flags) {
  return send(socket_fd, std::span<const int>(&fd_to_pass, 1), data, size, flags);
}

bool send(int socket_fd, std::span<const int> fds, const void* data, std::size_t size, int flags) {
  // The upper limit also keeps the copy below inside the fixed control buffer.
  if (fds.empty() || fds.size() > FDPASS_MOST) {
    errno = EINVAL;
    return false;
  }
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FDPASS_MOST)];
  ::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the padding that CMSG_SPACE counts: for one descriptor on 64-bit Linux
  // they are 20 and 24.
  cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  ::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  for (;;) {
    const ssize_t n = ::sendmsg(socket_fd, &msg, flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == size;
    if (errno != EINTR) return false;
  }
}

int recv(int socket_fd) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  int fd = -1;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      ::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
      break;
    }
  }
  return fd;
}

ssize_t receive(int socket_fd, void* data, std::size_t size, std::vector<Ostrel::Util::UniqueFd>& fds,
                std::size_t max_fds, int flags) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FDPASS_MOST)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // Clamped to 1 through 253: a max_fds of 0 asks for room for one, 1000 for 253.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * std::min(std::max<std::size_t>(max_fds, 1), FDPASS_MOST));
  ssize_t n;
  do {
    n = ::recvmsg(socket_fd, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    // The header is taken off before dividing: two descriptors give (24 - 16) / 4 = 2 on 64-bit
    // Linux.
    for (std::size_t i = 0; i < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int fd;
      ::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return n;
}

}  // namespace Ostrel::FDPass
