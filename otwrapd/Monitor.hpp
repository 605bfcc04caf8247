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
// the connection is free, and what the request's line says: the listener
// writes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "otwrapd/Options.hpp"
#include "otwrapd/Sessions.hpp"

namespace otwrapd {

// What a monitor tells the listener, one datagram each, on a channel that
// only the listener and its monitors hold. The listener writes the request
// lines (Log.hpp) from these, within its budget (Budget.hpp).
struct Report {
  enum class Kind : std::uint8_t {
    Answered,  // the slot is free: the answer is out
    Refused,   // the slot is free; the connection comes along, to be drained; the request's line
    NoPasswd,  // the same, and the uid has no password entry
    Line,      // the request's line, once its worker is gone
    Note,      // another line about the request (a stopped run's cleanup, the history)
  };
  static constexpr std::size_t TEXT = 512;
  static constexpr std::uint8_t HISTORY_KEPT = 1;    // Line: a generation was written
  static constexpr std::uint8_t HISTORY_FAILED = 2;  // Note: the history could not be kept

  pid_t monitor = 0;
  uid_t uid = 0;
  Kind kind = Kind::Answered;
  std::uint8_t function = 0;
  std::uint8_t outcome = 0;
  std::uint8_t priority = 0;  // Note
  std::uint8_t history = 0;
  std::uint16_t text_size = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::int64_t milliseconds = 0;
  std::int64_t rss_kib = -1;  // -1: no worker
  char text[TEXT] = {};       // the user name (empty before it is known), or the note
};

struct MonitorStart {
  const Settings& settings;
  uid_t uid;  // SO_PEERCRED, as the listener read it
  std::chrono::steady_clock::time_point accepted;
  Peer peer;  // the connecting process, named at accept
};

// The monitor's body (Process.hpp): fds are the connection, the report
// channel, the state directory and, where the kernel gives one, the peer's
// pidfd. The exit status.
int run_monitor(const MonitorStart& start, std::span<const int> fds);

}  // namespace otwrapd
