// Passes an open descriptor over a connected UNIX-domain socket (SCM_RIGHTS).
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): recv (the receiving side, for the
// daemon).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::FDPass {

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
inline constexpr std::size_t FDPASS_MOST = 253;

// True when the descriptor was sent. One byte of ordinary data carries it.
bool send(int socket_fd, int fd_to_pass);
// The same with size bytes of data carrying it, in one message; flags are
// sendmsg's (MSG_NOSIGNAL is always added). True when all of data went.
bool send(int socket_fd, int fd_to_pass, const void* data, std::size_t size, int flags = 0);
// The same with every descriptor of fds (1 to FDPASS_MOST) in the one message.
bool send(int socket_fd, std::span<const int> fds, const void* data, std::size_t size, int flags = 0);
// Receives one descriptor sent by send(); -1 on failure.
int recv(int socket_fd);
// Receives one message of at most size bytes into data, and every
// descriptor that came with it (close-on-exec) into fds, with room for
// max_fds (at most FDPASS_MOST: those beyond are closed by the kernel); flags are
// recvmsg's. The bytes received (0: the end), or -1 with errno.
ssize_t receive(int socket_fd, void* data, std::size_t size, std::vector<Ostrel::Util::UniqueFd>& fds,
                std::size_t max_fds, int flags = 0);

}  // namespace Ostrel::FDPass
