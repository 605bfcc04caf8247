// How the daemon forks its processes (a monitor from the listener, a worker
// from its monitor, restore's run as the user): every child enters one
// function that renumbers the descriptors it is given to 3, 4, ... (close-
// on-exec; every other descriptor but the standard ones closed), ignores
// the stop signals and unblocks every signal, runs its body and _exits with the body's status, or with
// 70 when the body throws. The body gets the descriptors as plain numbers:
// nothing of the parent's owning objects is used, and no destructor of the
// parent's runs in the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace otwrapd {

// The body of a forked process: its descriptors, in the order given to
// fork_process; returns the exit status.
using ProcessBody = std::function<int(std::span<const int> fds)>;

// Forks; in the child, runs body (see above) and never returns. Returns the
// child's pid. Throws SysError when the fork fails. At most 4 descriptors.
pid_t fork_process(std::span<const int> keep, const ProcessBody& body);

// What a short run in a child reports back: two numbers and a text.
struct ChildReport {
  int first = 0;
  int second = 0;
  std::string text{};
};

// Runs body in a forked process (as above, with only a pipe back) and returns
// its report, the text cut to limit bytes; nothing when the process did not
// end with status 0 or had not ended after wait_ms (it is killed then). For
// the short runs done outside a connection: restore's run as the user, the
// question to the system crontab which it is.
std::optional<ChildReport> run_in_child(const std::function<ChildReport()>& body, std::size_t limit, int wait_ms);

// The stop signals (SIGTERM, SIGINT, SIGHUP) and SIGPIPE ignored, SIGCHLD as
// by default: what every process serving a connection needs, since a stop
// must not cut a request short. Every forked process starts so.
void ignore_stop_signals();

}  // namespace otwrapd
