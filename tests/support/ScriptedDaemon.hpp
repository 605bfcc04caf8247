// A scripted stand-in for the wrapper daemon otwrapd, for tests, the demo
// and the benchmarks. It listens on a socket path of the caller's choosing,
// serves one connection at a time, records the bytes of every request and
// answers each connection as its script says:
//
//   "=TEXT"            answer TEXT after reading the request to end of input
//   "@FILE"            answer the bytes of FILE (read when the connection comes)
//   "close"            read the request, then close without answering
//   "early-close"      close before reading anything
//   "delay:MS:FORM"    read, wait MS milliseconds, then go on as FORM says
//                      (an answer, "close" or another of these forms)
//
// and, for clients under hostile conditions:
//
//   "stall"                    read the request, then neither answer nor close
//   "deaf"                     read nothing, answer nothing, close nothing
//   "hold:FORM"                as FORM, then keep the connection open
//   "trickle:BYTES:MS:ANSWER"  read, then write the answer BYTES bytes at a
//                              time, MS milliseconds apart, then close
//   "signal:SIG:FORM"          read, send SIG (HUP, INT, QUIT, TERM, PIPE) to
//                              the client (SO_PEERCRED), then go on as FORM
//   "signal-at-input:SIG:FORM" as FORM, end the connection, then send SIG to
//                              the client once it waits reading its standard
//                              input (at most 10 seconds later)
//
// The waiting forms end when the daemon is stopped (a delay is cut short and
// its answer still written), so a test never waits for them.
//
// Connection N (from 1) uses answer N; the last answer serves every later
// connection. Without answers and with a store file it plays a minimal
// crontab daemon built on Ostrel/Wrap/Protocol (the request read with
// parse_request, the answer one of its records): "fetch" answers the file's
// content as data.crontab (empty when the file is missing), "save" writes
// data.crontab to the file.
//
// The same loop runs in the otwrapd_script executable and, through the
// ScriptedDaemon class, in a forked child of the test process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Test {

struct DaemonConfig {
  std::string socket_path;
  std::optional<std::string> record_dir;  // DIR/request-N, DIR/fd-N
  std::optional<std::string> store;       // the crontab file of store mode
  std::vector<std::string> answers;
};

// Checks the answers' forms; the text of the first problem, or nothing.
std::optional<std::string> check_config(const DaemonConfig& config);

// Binds and listens on config.socket_path (a stale socket file there is
// removed first), writes "ready\n" to ready_fd, then serves connections
// until SIGTERM or SIGINT. Connections already made when the signal comes
// are still served. Returns the process exit status (0 after a signal).
int serve_daemon(const DaemonConfig& config, int ready_fd);

// The daemon in a forked child, with its own temporary directory holding
// the socket and the request records; stopped and removed by the destructor.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::vector<std::string> answers, std::optional<std::string> store = std::nullopt);
  ~ScriptedDaemon();
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const std::string& dir() const { return dir_; }

  // Stops the daemon after it has served every connection made so far;
  // the records are complete afterwards. Called by the destructor.
  void stop();

  // The request bytes of connection n (from 1), or nothing when there was
  // no such connection. Call stop() first unless the client waited for the
  // answer (the record is written before the daemon answers or closes).
  std::optional<std::string> request(int n) const;

  // A descriptor the client passed on connection n: the stream offset of
  // the byte that carried it and the identity of the open file.
  struct PassedFd {
    long offset;
    dev_t dev;
    ino_t ino;
  };
  std::optional<PassedFd> passed_fd(int n) const;

 private:
  std::string dir_;
  std::string socket_path_;
  std::string record_dir_;
  pid_t pid_ = -1;
};

}  // namespace Ostrel::Test
