// The worker: a connection's process that became the caller for good (its
// groups, gid and uid, checked; not dumpable) before it reads a byte of the
// request. It reads and decodes the request, takes the user's lock, asks its
// monitor for what needs root (the spool file, the go-ahead of a run), runs
// the system crontab as the caller, releases the lock and writes the answer.
// Channel.hpp is what it says to the monitor; Deadlines.hpp its limits.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "otwrapd/Identity.hpp"
#include "otwrapd/Options.hpp"

namespace otwrapd {

struct WorkerStart {
  const Settings& settings;
  const Account& account;
  const std::vector<gid_t>& groups;  // the caller's, as the monitor read them
  bool allowed;                      // cron.allow / cron.deny, as the monitor decided
  std::chrono::steady_clock::time_point accepted;
};

// The worker's body (Process.hpp): fds are the connection, its end of the
// channel and the user's lock file (opened by the monitor). The exit status.
int run_worker(const WorkerStart& start, std::span<const int> fds);

}  // namespace otwrapd
