// Every deadline of a connection, all from --timeout. The worker holds
// itself to its own limit in each step; the monitor holds the worker to the
// same limit and a grace, so a caller who stops the worker (it runs as the
// caller, who may signal it) loses only that request, and a worker that
// keeps to its limits is never cut short by the monitor.
//
//   step      begins when                       worker's limit   monitor gives up
//   read      the connection is accepted        timeout          timeout + grace
//   lock      the request is read               timeout          timeout + grace
//   run       the monitor says the run may go   timeout          timeout + grace
//   answer    the lock is released              timeout          timeout + grace
//   exit      the worker says it answered       -                grace
//
// A refused connection is drained (what the client still sends read and
// dropped, so its read of the refusal ends cleanly) for at most DRAIN.
#pragma once

#include <chrono>

namespace otwrapd {

enum class Step { Read, Lock, Run, Answer, Exit };

struct Deadlines {
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds GRACE{1};
  static constexpr std::chrono::seconds DRAIN{1};

  std::chrono::seconds timeout;

  static Deadlines from(unsigned timeout_seconds) { return {std::chrono::seconds(timeout_seconds)}; }

  // How long the worker itself allows a step.
  Clock::duration worker_limit(Step step) const;
  // When the monitor ends a worker still in step, begun at since.
  Clock::time_point monitor_limit(Step step, Clock::time_point since) const;
};

}  // namespace otwrapd
