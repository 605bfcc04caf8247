// One connection, served by a process of its own forked by the listener:
//
//   listener (root)      accepts, reads SO_PEERCRED, applies the limits, hands
//                        the connection and its ticket to a spare, else to
//                        a forker (or forks one for them itself)
//    U  (the caller)     a spare: forked ahead of need, it has forked K and
//                        taken its page faults while it waited; or forked
//                        by a forker for the connection, without a K. First,
//                        as root: refuses uid 0 and uids without a password
//                        entry, decides cron.allow/cron.deny, opens the lock
//                        file and the spool file, tells its K who the caller
//                        is; then becomes the caller for good, reads and decodes
//                        the request, takes the lock, runs the system
//                        crontab, releases the lock, writes the answer,
//                        gives the ticket back and closes the connection
//     K  (root)          the privileged side that stays: reads the text a
//                        run may replace, opens the spool file again when it
//                        changed, keeps the history and the change count,
//                        cleans up after a run that was stopped
//      crontab           the system program, as the caller, in U's group
//
// No fork lies on a request's way while spares are left. Under steady load
// U is forked by a forker and asks it for a K only once it needs one (a
// save, or a fetch whose file changed): the forker forks K itself, with
// the uid the listener read from the kernel, so most fetches cost one
// process, not two. K never reads a
// byte of the request and, once U has dropped, trusts nothing U says beyond
// "I hold the lock", "a run starts", "the system crontab ran" (or was
// stopped), "I released the lock" and "I am done": it reads what it needs
// itself, as root. U and K talk over a socket pair in single bytes:
//
//   U -> K  'I'  + the caller (uid, gid, accept time, name) and what U
//                opened as root (the change count then, and the spool file
//                itself, passed along, unless there was none), sent while U
//                is still root; the first message to a K forked ahead, and
//                the only one K reads anything from (a K forked by a forker
//                starts with 'Q' or 'F' instead, or with 'H' for a save)
//
// U opens the lock file and the spool file before it drops; once it holds
// the lock (taken after the request is read), the change count in the lock
// file tells whether the spool file is still the current one.
//
//   U -> K  'Q'  the request is read (K holds each step of U to a deadline)
//   K -> U  'H'  + the change count at which a K asked for by a save read
//                ahead the text the run may replace (empty: failed)
//   U -> K  'F'  a fetch, the file changed since it was opened (a fetch from
//                that file says nothing): K -> U  'O' + the spool file |
//                'A' no crontab | 'E' + text
//   U -> K  'S'  a system crontab run is to start: K reads the text it may
//                replace, K -> U  'G' (U then runs it) | 'E' + text;
//                'S' 'p' when the count of 'I' is the count under the lock,
//                'S' 'a' when the count of 'H' is: U runs it at once, and K,
//                which checks the count itself, reads the replaced text
//                from the file of 'I' (which a run replaces by a rename, so
//                it keeps the old text) or keeps its read-ahead. K takes the
//                history lock then.
//   U -> K  'D'  the run ended | 'K' it was killed
//           K: raises the change count, removes what a killed run left,
//              and keeps the replaced text if the spool changed (once U
//              has released the lock, under the history lock)
//           K -> U  'G'  (U then releases the lock and writes the answer)
//   U -> K  'R'  the lock is released (before the answer is written)
//   U -> K  'Z'  done; without it K ends U's process group and cleans up
//
// Every wait has a deadline. The caller may stop or kill U, which only ends
// the caller's own request.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/Options.hpp"

namespace otwrapd {

struct Settings {
  Options options{};
  std::string program{};  // the checked system crontab
};

// The process name (comm) of a spare, and of its keeper, while they wait
// for a connection.
inline constexpr const char* SPARE_NAME = "otwrapd-spare";

// The two ends of a new SOCK_SEQPACKET channel between two of the daemon's
// processes (close-on-exec). Throws SysError.
struct Channel {
  Ostrel::Util::UniqueFd mine, theirs;
};
Channel open_channel();

// Forks this process's keeper K, which waits (as root) for the caller's
// identity (warming up first, when warm); returns this side's end of their
// pair. Throws SysError.
Ostrel::Util::UniqueFd start_keeper(const Settings& settings, bool warm);

// Forks, in a forker, the keeper that the U it forked (worker) asked for,
// for the connection of uid accepted then: K looks the caller up itself,
// and for a save reads ahead at once ('H' its first message). Returns U's
// end of their pair. Throws SysError.
Ostrel::Util::UniqueFd start_keeper_for(const Settings& settings, uid_t uid, pid_t worker,
                                        std::chrono::steady_clock::time_point accepted, bool save);

// Takes the page faults a forked process would otherwise take on a
// request's way: maps the code in and copies the writable memory it shares
// with its parent, while the process still waits for its connection.
void warm_up();

// Serves one connection as U and ends the process. Its K is keeper (from
// start_keeper), or, when that is invalid, asked for once needed over ask:
// U sends 'K' ('K' "s" for a save, before it takes the lock), and the
// forker answers 'K' with U's end of the pair. The ticket is the connection's end of a pipe whose other end the
// listener holds: the connection counts against the limits until a byte is
// written to it or it is closed (which ends the process), done once the
// answer is out, before the connection is closed.
[[noreturn]] void serve_connection(const Settings& settings, Ostrel::Util::UniqueFd conn, Ostrel::Util::UniqueFd ticket,
                                   uid_t uid, std::chrono::steady_clock::time_point accepted,
                                   Ostrel::Util::UniqueFd keeper, Ostrel::Util::UniqueFd ask = {});

// The request as the caller's process reads it: at most max_text plus 64 KiB
// on the wire, whole by deadline, then decoded and checked to be one of the
// two crontab requests. A failure carries its answer and a log word.
struct ReadRequest {
  enum class Function { None, Fetch, Save } function = Function::None;
  boost::json::value data = nullptr;             // the save's data
  std::optional<boost::json::object> failure{};  // the answer, when it failed
  std::string outcome{};                         // the log word of the failure
  std::size_t bytes_in = 0;
};
ReadRequest read_crontab_request(int conn, std::size_t max_text, std::chrono::steady_clock::time_point deadline);

// Writes a whole answer to a connection without blocking past deadline; the
// bytes written.
std::size_t write_answer(int fd, std::string_view answer, std::chrono::steady_clock::time_point deadline);

}  // namespace otwrapd
