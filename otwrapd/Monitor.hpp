// The monitor: a connection's root process, forked by the listener. It
// decides what needs root on data it reads itself (the password entry,
// cron.allow/cron.deny, the user's lock file), writes the refusals it
// decides itself before any worker exists, and never reads from the
// connection. Then it forks the worker (Worker.hpp) and keeps it for the
// rest of the connection: it opens the spool file for a fetch, runs the
// history step around a save's run (Run.hpp), holds each of the worker's
// steps to its deadline (Deadlines.hpp), and rejects any message its state
// does not allow (Channel.hpp). It reaps the worker itself, and ends the
// worker's process group (the worker and the system crontab it runs) only
// while the worker is not yet reaped; after a stopped run it cleans up under
// the user's lock, which it still holds then (the worker's lock is the
// monitor's open lock file, shared). It tells the listener when the slot of
// the connection is free, and logs the request's line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "otwrapd/Options.hpp"

namespace otwrapd {

// What a monitor tells the listener, one datagram each, on a channel that
// only the listener and its monitors hold.
struct Report {
  enum class Kind : std::uint8_t {
    Answered,  // the slot is free: the answer is out
    Refused,   // the slot is free; the connection comes along, to be drained
    NoPasswd,  // the same, and the uid has no password entry
  };
  pid_t monitor;
  Kind kind;
};

struct MonitorStart {
  const Settings& settings;
  uid_t uid;  // SO_PEERCRED, as the listener read it
  std::chrono::steady_clock::time_point accepted;
};

// The monitor's body (Process.hpp): fds are the connection and the report
// channel. The exit status.
int run_monitor(const MonitorStart& start, std::span<const int> fds);

}  // namespace otwrapd
