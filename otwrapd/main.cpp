// otwrapd: the privileged daemon that serves the crontab requests of users
// whose login shell keeps them from running the system crontab themselves.
//
// What it does, in short (docs/protocol.md is the exchange; docs/otwrapd.md
// the administrator's page):
//
// - Runs in the foreground as root. Under systemd it takes its socket by
//   socket activation (LISTEN_PID/LISTEN_FDS, descriptor 3) and reports
//   READY=1 / STOPPING=1 to NOTIFY_SOCKET; otherwise it binds --socket itself
//   (default /usr/local/ostrel/var/otwrapd.sock, mode 0666), creating the
//   socket's directory (root, 0755) if only that last level is missing, and
//   refusing to start when another daemon listens there ("already running")
//   or any directory above the socket is writable by a user other than root.
// - Serves exactly two requests, Ostrel/Cron fetch and save, for the caller
//   the kernel names (SO_PEERCRED), never for a user named in the request.
//   uid 0 and uids without a password entry are refused.
// - The crontab is owned by the system's own crontab program: an install is
//   `crontab -` (a removal `crontab -r`) run as the caller, without a shell,
//   with PATH=/usr/bin:/bin and LC_ALL=C only, so every rule of the system
//   applies unchanged; its refusal comes back in its own words. A fetch reads
//   the spool file as root (no links, a regular file of the caller's with one
//   link) and returns its bytes exactly, the header of Debian's crontab
//   skipped as its own -l skips it.
// - The system crontab is Debian's or cronie (otwrapd/Kind.hpp: asked of the
//   program at start, or --system-crontab-kind); cron.allow / cron.deny
//   decide as that program decides.
// - Before an install or removal replaces a crontab, the previous text is kept
//   in --state-dir (at most --history generations per user); `otwrapd history
//   USER` lists them and `otwrapd restore USER [GENERATION]` installs one again.
// - One request per user at a time; at most --max-clients connections in
//   service and --max-per-user per uid; every request bounded in size
//   (--max-text plus 64 KiB on the wire) and time (--timeout).
// - The request's bytes are read only by a process that became the caller
//   for good; the listening process reads none.
// - SIGTERM or SIGINT: stops accepting, serves what it accepted, exits 0.
// - One log line per request on standard error with a journald priority
//   prefix; never a credential of the forwarded environment, never the
//   crontab text.
//
// Exit status: 0 after a stop by signal (and for --help, --version, a
// successful history or restore), 1 when it refuses to start or a
// subcommand fails, 2 for a wrong command line.
#include <iostream>
#include <string_view>
#include <vector>

#include "otwrapd/Daemon.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return otwrapd::run(args, std::cout, std::cerr);
}
