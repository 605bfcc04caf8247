// Who may use crontab, decided as the system crontab of each kind decides
// it, measured against the installed programs.
//
// Debian's (set-group-ID crontab):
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
// cronie (set-user-ID root), as its source and the program agree:
//   - root may, always;
//   - /etc/cron.allow can be opened: the user must be listed in it;
//   - otherwise (any failure to open it) /etc/cron.deny can be opened: the
//     user must not be listed;
//   - neither can be opened: nobody may (RHEL ships an empty cron.deny so
//     that all may).
// The files are opened with the program's identity: file-system uid root
// (its owner), the caller's gid and groups; so a file of another user's,
// mode 0600, is read. "Listed": the file is read through a 131072-byte
// buffer (fgets), so in pieces of at most 131071 bytes; a piece that starts
// with a NUL byte is passed over; any other piece counts up to its first NUL
// byte and must end there in a line feed, or the reading stops with the
// user not listed (so a last line without a line feed, a NUL inside a line
// or a line over 131071 bytes ends the search); less the line feed it must
// equal the name exactly. A read that fails (a directory) lists nobody. A
// FIFO denies here, in either place (the program would wait on it for
// ever).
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
#include "otwrapd/Kind.hpp"

namespace otwrapd {

inline constexpr std::string_view CRON_ALLOW = "/etc/cron.allow";
inline constexpr std::string_view CRON_DENY = "/etc/cron.deny";

struct AccessFiles {
  std::string allow{CRON_ALLOW};
  std::string deny{CRON_DENY};
};

// The file-system ids the program runs with for a caller.
struct ProgramIds {
  uid_t uid;
  gid_t gid;
};

// The decision of the kind's program for caller, the files read with the
// program's file-system ids and the caller's supplementary groups (as
// groups_of(caller) gives them). Must run as root; the process's
// file-system ids and groups are back to what they were when it returns.
// Throws std::runtime_error (the call and strerror) when the identity
// cannot be taken; ends the process when it cannot be given back.
bool cron_allowed(CrontabKind kind, const Account& caller, const std::vector<gid_t>& groups, ProgramIds ids,
                  const AccessFiles& files = {});

// The ids the program at path runs with for caller: its owner when it is
// set-user-ID, its group when it is set-group-ID (each only when it is
// executable so and not on a nosuid mount), else the caller's. Throws
// Util::SysError when the program cannot be looked at.
ProgramIds program_ids(const std::string& program, const Account& caller);
// Its gid alone.
gid_t program_gid(const std::string& program, const Account& caller);

// The earlier form (see above); not called by the daemon.
bool cron_allowed(std::string_view user, const AccessFiles& files = {});

// Whether text lists user, by the kind's rule above.
bool listed(std::string_view text, std::string_view user, CrontabKind kind = CrontabKind::Debian);

}  // namespace otwrapd
