// Who may use crontab, decided as Debian's system crontab (set-group-ID
// crontab) decides it, measured against the installed program:
//   - root may, always;
//   - /etc/cron.allow can be opened: the user must be listed in it;
//   - otherwise /etc/cron.deny can be opened: the user must not be listed;
//   - a file that exists but cannot be opened denies (the program says
//     "PATH: Permission denied" and refuses), whichever of the two it is;
//   - neither exists (a dangling link counts as absent): everyone may.
// The files are opened with the identity the program has when it runs for
// the caller: file-system uid the caller's, file-system gid the program's
// set-group-ID group, the caller's supplementary groups. So a file of mode
// 0600 denies although root could read it, and a root:crontab 0640 one is
// read.
//
// "Listed" is the program's comparison: it reads the file through a
// 1000-byte buffer (fgets), so a line is cut into pieces of at most 999
// bytes and each piece stands alone; a piece counts up to its first NUL
// byte, loses its last byte (normally the line feed) and must then equal the
// name exactly; nothing is trimmed. So "alice" without a final line feed
// does not list alice, "alice " does not either, and a line of 999 'x' then
// "alice" does. A file whose reading fails at once (a directory) lists
// nobody: a directory as cron.allow denies, as cron.deny allows. A FIFO
// denies here (the program would wait on it for ever).
//
// cron_allowed(user, files), the earlier form, reads the files with this
// process's own identity and takes anything but a regular file as
// unreadable; the daemon no longer calls it (library surface, kept with its
// tests of the rule on files).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "otwrapd/Identity.hpp"

namespace otwrapd {

inline constexpr std::string_view CRON_ALLOW = "/etc/cron.allow";
inline constexpr std::string_view CRON_DENY = "/etc/cron.deny";

struct AccessFiles {
  std::string allow{CRON_ALLOW};
  std::string deny{CRON_DENY};
};

// The decision for caller, the files read with file-system uid caller.uid,
// file-system gid program_gid and the supplementary groups (as
// groups_of(caller) gives them). Must run as root; the process's
// file-system ids and groups are back to what they were when it returns.
// Throws std::runtime_error (the call and strerror) when the identity
// cannot be taken; ends the process when it cannot be given back.
bool cron_allowed(const Account& caller, const std::vector<gid_t>& groups, gid_t program_gid,
                  const AccessFiles& files = {});

// The file-system gid the program runs with for caller: its group when it
// is set-group-ID (and not on a nosuid mount), else the caller's gid.
// Throws Util::SysError when the program cannot be looked at.
gid_t program_gid(const std::string& program, const Account& caller);

// The earlier form (see above); not called by the daemon.
bool cron_allowed(std::string_view user, const AccessFiles& files = {});

// Whether text lists user, by the rule above.
bool listed(std::string_view text, std::string_view user);

}  // namespace otwrapd
