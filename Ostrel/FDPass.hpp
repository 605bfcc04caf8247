// Passes an open descriptor over a connected UNIX-domain socket (SCM_RIGHTS).
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): recv (the receiving side, for the
// daemon).
#pragma once

namespace Ostrel::FDPass {

// True when the descriptor was sent. One byte of ordinary data carries it.
bool send(int socket_fd, int fd_to_pass);
// Receives one descriptor sent by send(); -1 on failure.
int recv(int socket_fd);

}  // namespace Ostrel::FDPass
