/*
 * Derives both limits of a step from the one timeout, so the monitor's is the worker's plus GRACE.
 */
#include "otwrapd/Deadlines.hpp"

namespace otwrapd {

Deadlines::Clock::duration Deadlines::worker_limit(Step step) const {
  return step == Step::Exit ? Clock::duration::zero() : Clock::duration(timeout);
}

Deadlines::Clock::time_point Deadlines::monitor_limit(Step step, Clock::time_point since) const {
  // With a timeout of 30 s, Run ends 31 s after since and Exit 1 s after.
  return since + worker_limit(step) + GRACE;
}

}  // namespace otwrapd
