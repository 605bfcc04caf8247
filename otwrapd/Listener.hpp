// The listening process, root, and when nothing is connected the daemon's
// only process. It accepts, reads the peer's credentials (SO_PEERCRED, as
// the kernel recorded them at connect), applies the limits (Slots.hpp) and
// forks one monitor per connection (Monitor.hpp); it never reads a request.
// What it refuses itself (uid 0, the limits), and what the monitors refuse
// and hand back, it drains (reads and drops what the client still sends, so
// that the client's read of the refusal ends cleanly) for at most a second,
// at most DRAIN_MOST at once; past that a refused connection is closed at
// once. A refusal never holds a slot.
//
// SIGTERM or SIGINT: the listening socket is closed (standalone, the socket
// file removed; under socket activation the socket stays systemd's),
// STOPPING=1 is sent, and every connection already accepted is served to
// its end before the process exits 0.
#pragma once

#include <cstddef>

#include "otwrapd/Listen.hpp"
#include "otwrapd/Options.hpp"

namespace otwrapd {

inline constexpr std::size_t DRAIN_MOST = 256;

// state_dir: the state directory, opened at start, handed to every monitor.
int serve(const Settings& settings, Listener listener, const Notifier& notifier, int state_dir);

}  // namespace otwrapd
