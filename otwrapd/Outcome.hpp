// What became of one connection, as its log line says it: one word from a
// fixed list and the priority the line is logged at (docs/otwrapd.md, "Log").
// Numbers travel between the daemon's processes; the words only reach the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "otwrapd/Log.hpp"

namespace otwrapd {

enum class Outcome : std::uint8_t {
  Ok,               // fetch answered (also "no crontab")
  Installed,        // save done
  Removed,          // save of the empty text done
  Refused,          // the system crontab refused the text, or it was over --max-text
  Denied,           // cron.allow/cron.deny, or the system crontab said so
  Busy,             // the per-user lock stayed busy
  Root,             // uid 0
  NoPasswd,         // uid without a password entry
  BadUserName,      // a name that cannot name a directory
  Limit,            // beyond --max-clients / --max-per-user
  Slow,             // the request did not arrive in time
  TooLarge,         // the request on the wire, or the spool file, too large
  BadRequest,       // not a valid request record, or a save without a text
  UnknownFunction,  // not Ostrel/Cron fetch or save
  IoError,          // reading the request failed
  Timeout,          // the system crontab ran past --timeout
  Killed,           // the system crontab was killed by a signal
  Aborted,          // the worker ended without answering
  Failed,           // an error of the daemon itself
  Conflict,         // a save from a text that is no longer the crontab
};
inline constexpr std::uint8_t OUTCOME_COUNT = static_cast<std::uint8_t>(Outcome::Conflict) + 1;

// The request the worker read.
enum class Function : std::uint8_t { None, Fetch, Save };
inline constexpr std::uint8_t FUNCTION_COUNT = 3;

std::string_view word_of(Outcome o);
std::string_view word_of(Function f);  // "fetch", "save", "-"
Priority priority_of(Outcome o);

// A number off the channel as one of the values, or nothing when it names none.
std::optional<Outcome> outcome_from(std::uint8_t n);
std::optional<Function> function_from(std::uint8_t n);

}  // namespace otwrapd
