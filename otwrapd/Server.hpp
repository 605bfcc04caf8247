// The listening process. It never reads a byte of a request: it accepts,
// reads the peer's credentials (SO_PEERCRED, as the kernel recorded them at
// connect), applies the limits and hands the connection to a process of its
// own (Connection.hpp): a spare forked ahead of need, or one that a forker
// forks for it. Beyond --max-clients connections in service, or
// --max-per-user for one uid, a connection gets a short failure record at
// once and is handed to the drainer: one process of uid 65534 that reads and
// drops what such clients still send until they close (or the timeout), so
// that their read of the record ends cleanly and nothing queues in the
// listener.
//
// SIGTERM or SIGINT: the listening socket is closed (connections still in its
// backlog are closed with it), the standalone socket file removed,
// STOPPING=1 sent, and every connection already accepted is served to its
// end before the process exits 0.
#pragma once

#include "otwrapd/Connection.hpp"
#include "otwrapd/Listen.hpp"

namespace otwrapd {

int serve(const Settings& settings, Listener listener, const Notifier& notifier);

}  // namespace otwrapd
