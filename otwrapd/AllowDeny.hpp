// Who may use crontab, decided as the Debian system crontab decides it, by
// the privileged side on files it reads itself:
//   - /etc/cron.allow exists: the user must be listed in it;
//   - otherwise /etc/cron.deny exists: the user must not be listed in it;
//   - neither exists: everyone may.
// A file that exists but cannot be read as a regular file denies, whichever
// of the two it is. "Listed" is the system's comparison: each line loses its
// last character (normally its line feed) and must then equal the name
// exactly; nothing is trimmed. So "alice" without a final line feed does not
// list alice, and "alice " (a trailing space) does not either, unless the
// space is the very last byte of the file.
#pragma once

#include <string>
#include <string_view>

namespace otwrapd {

inline constexpr std::string_view CRON_ALLOW = "/etc/cron.allow";
inline constexpr std::string_view CRON_DENY = "/etc/cron.deny";

struct AccessFiles {
  std::string allow{CRON_ALLOW};
  std::string deny{CRON_DENY};
};

bool cron_allowed(std::string_view user, const AccessFiles& files = {});

// Whether text lists user, by the rule above.
bool listed(std::string_view text, std::string_view user);

}  // namespace otwrapd
