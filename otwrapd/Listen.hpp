// The listening socket, and the two systemd protocols, written by hand
// (Debian's libsystemd ships no static library, and both are a few lines):
//
// Socket activation: when LISTEN_PID is this process and LISTEN_FDS is at
// least 1, descriptor 3 is the socket. Every passed descriptor gets
// FD_CLOEXEC and the variables are removed, so nothing started later sees
// them.
//
// Readiness: "READY=1" when serving starts and "STOPPING=1" when it stops,
// each one datagram to the socket named by NOTIFY_SOCKET (a leading '@' is
// the abstract namespace), which is read once and removed too.
//
// Standalone: the socket's directory is created (root, 0755) when it is
// missing, only its last level; every directory above the socket must be
// writable by root alone; a stale socket file is removed, a socket with a
// live listener refuses the start ("already running"); the socket is 0666,
// since every local user may ask, from the moment it exists (bound under
// a umask that gives that mode).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"

namespace otwrapd {

// A reason not to start: one line for standard error, exit status 1.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Listener {
  Ostrel::Util::UniqueFd fd{};
  bool activated = false;
  std::string path{};  // standalone: the socket file this process made
  dev_t dev = 0;
  ino_t ino = 0;
};

// The socket passed by systemd, or nothing. Throws StartError when the
// variables name this process but descriptor 3 is not a listening UNIX
// stream socket.
std::optional<Listener> activated_listener();

// Called after each step of making the socket with the step's name: a test
// looks at the socket file between two steps.
using StepHook = std::function<void(std::string_view step)>;

// Binds and listens on path. Throws StartError.
Listener bind_listener(const std::string& path, const StepHook& after_step = {});

// The first directory, from dir up to the root, that a user other than
// root could write to (owned by another user, or writable by group or
// others), or nothing. A sticky directory of root's above an entry of
// root's is safe (the sticky bit keeps others from renaming or removing
// that entry); dir itself must be root's alone. Checks the real path,
// links resolved.
std::optional<std::string> writable_by_others(const std::string& dir);

// Removes the standalone socket file if it is still the one this process made.
void remove_socket_file(const Listener& l);

class Notifier {
 public:
  // Reads NOTIFY_SOCKET and removes it from the environment.
  Notifier();
  // Sends one state datagram; silently nothing without NOTIFY_SOCKET.
  void send(std::string_view state) const;

 private:
  std::string address_{};
};

}  // namespace otwrapd
