/*
 * Keeps the log word and priority of each outcome in one table indexed by the enum's number, and
 * turns raw numbers back into enum values. Numbers from another process go through the two checked
 * conversions first, because the table lookups do not check their index.
 */
#include "otwrapd/Outcome.hpp"

#include <array>

namespace otwrapd {

namespace {

struct Row {
  Outcome outcome;
  std::string_view word;
  Priority priority;
};

// In the enum's order (a test checks it).
constexpr std::array<Row, OUTCOME_COUNT> ROWS = {{
    {Outcome::Ok, "ok", Priority::Info},
    {Outcome::Installed, "installed", Priority::Info},
    {Outcome::Removed, "removed", Priority::Info},
    {Outcome::Refused, "refused", Priority::Notice},
    {Outcome::Denied, "denied", Priority::Notice},
    {Outcome::Busy, "busy", Priority::Notice},
    {Outcome::Root, "root", Priority::Notice},
    {Outcome::NoPasswd, "no-passwd", Priority::Notice},
    {Outcome::BadUserName, "bad-user-name", Priority::Notice},
    {Outcome::Limit, "limit", Priority::Warning},
    {Outcome::Slow, "slow", Priority::Warning},
    {Outcome::TooLarge, "too-large", Priority::Warning},
    {Outcome::BadRequest, "bad-request", Priority::Warning},
    {Outcome::UnknownFunction, "unknown-function", Priority::Warning},
    {Outcome::IoError, "io-error", Priority::Warning},
    {Outcome::Timeout, "timeout", Priority::Warning},
    {Outcome::Killed, "killed", Priority::Warning},
    {Outcome::Aborted, "aborted", Priority::Warning},
    {Outcome::Failed, "failed", Priority::Error},
    {Outcome::Conflict, "conflict", Priority::Notice},
}};

// Lookups index by the enum value, so a row out of place would log the wrong word. This stops the
// build instead. A forgotten row at the end is zero-filled, reads as Ok and fails here as well.
static_assert([] {
  for (std::size_t i = 0; i < ROWS.size(); ++i)
    if (static_cast<std::size_t>(ROWS[i].outcome) != i) return false;
  return true;
}());

}  // namespace

std::string_view word_of(Outcome o) { return ROWS[static_cast<std::size_t>(o)].word; }

std::string_view word_of(Function f) {
  switch (f) {
    case Function::Fetch: return "fetch";
    case Function::Save: return "save";
    case Function::None: break;
  }
  // Reached for None, when no request was recognised.
  return "-";
}

Priority priority_of(Outcome o) { return ROWS[static_cast<std::size_t>(o)].priority; }

// With Conflict as the last value, 19, the count is 20: 19 converts and 20 gives nothing.
std::optional<Outcome> outcome_from(std::uint8_t n) {
  if (n >= OUTCOME_COUNT) return std::nullopt;
  return static_cast<Outcome>(n);
}

std::optional<Function> function_from(std::uint8_t n) {
  // FUNCTION_COUNT is a typed number, so a new Function is refused here until it is raised.
  if (n >= FUNCTION_COUNT) return std::nullopt;
  return static_cast<Function>(n);
}

}  // namespace otwrapd
