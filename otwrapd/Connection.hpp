// One connection, served by a process of its own forked by the listener:
//
//   listener (root)      accepts, reads SO_PEERCRED, applies the limits, forks
//    P  (root)           the privileged side: refuses uid 0 and uids without a
//                        password entry, decides cron.allow/cron.deny, takes the
//                        per-user lock, opens the spool file, keeps the history
//     U  (the caller)    becomes the caller for good, then reads and decodes the
//                        request, runs the system crontab, writes the answer
//      crontab           the system program, as the caller
//
// P never reads a byte of the request and trusts nothing U says beyond "I want
// the spool file", "the system crontab ran" (or was stopped): it reads what it
// needs itself, as root. U and P talk over a socket pair in single bytes:
//
//   U -> P  'F'  a fetch: lock, open the spool file
//           P -> U  'O' + the descriptor | 'A' no crontab | 'B' busy | 'E' + text
//   U -> P  'S'  an install: lock, read the current text
//           P -> U  'G' go | 'B' busy | 'E' + text
//   U -> P  'D'  the system crontab ended | 'K' it was killed
//           P: removes what a killed run left, keeps the replaced text in the
//              history if the spool changed, releases the lock
//           P -> U  'G'  (only then does U write the answer)
//
// Every wait has a deadline. U runs in a process group of its own, so P can
// end it and its system crontab together; the caller may stop or kill U, which
// only ends the caller's own request.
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

// Runs P for this connection (in the forked process) and ends the process.
[[noreturn]] void serve_connection(const Settings& settings, Ostrel::Util::UniqueFd conn, uid_t uid,
                                   std::chrono::steady_clock::time_point accepted);

// The request as the caller's process reads it: at most max_text plus 64 KiB
// on the wire, whole by deadline, then decoded and checked to be one of the
// two crontab requests. A failure carries its answer and a log word.
struct ReadRequest {
  enum class Function { None, Fetch, Save } function = Function::None;
  boost::json::value data = nullptr;                 // the save's data
  std::optional<boost::json::object> failure{};      // the answer, when it failed
  std::string outcome{};                             // the log word of the failure
  std::size_t bytes_in = 0;
};
ReadRequest read_crontab_request(int conn, std::size_t max_text, std::chrono::steady_clock::time_point deadline);

// Writes a whole answer to a connection without blocking past deadline; the
// bytes written.
std::size_t write_answer(int fd, std::string_view answer, std::chrono::steady_clock::time_point deadline);

}  // namespace otwrapd
