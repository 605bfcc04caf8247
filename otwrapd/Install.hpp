// One install or removal through the system crontab, run with the current
// process's credentials (the caller's, for the daemon and for restore), and
// what its answer means:
//   - a non-empty text goes to `crontab -` on standard input, the empty text
//     to `crontab -r`, where the kind's words for "no crontab" count as
//     removed (Kind.hpp);
//   - exit 0 is installed (removed); any other exit is a refusal in the
//     program's own words, or a denial when those words say the user is not
//     allowed, or the program's own failure when they say it could not write
//     the spool (Kind.hpp: a full disk is no refusal of the text);
//   - killed, or past the timeout (then killed): a failure, with the wait
//     status.
#pragma once

#include <string>
#include <string_view>

#include "otwrapd/Kind.hpp"

namespace otwrapd {

struct InstallOutcome {
  enum class Kind { Installed, Removed, Refused, Denied, Failed, TimedOut, Killed } kind = Kind::Refused;
  std::string words{};  // the program's output less its notices (Kind.hpp), its final line feed dropped
  int wait_status = 0;
};

InstallOutcome install_text(CrontabKind kind, const std::string& program, std::string_view user, std::string_view text,
                            int timeout_ms);

// Whether the program's words say the user may not use crontab.
bool words_deny(std::string_view words);

}  // namespace otwrapd
