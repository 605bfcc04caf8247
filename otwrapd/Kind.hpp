// The two system crontabs the daemon can drive, and what differs between
// them as the daemon sees it (docs/otwrapd.md, "The two system crontabs"):
//
//                      Debian's crontab             cronie (the RHEL family)
//   runs as            the caller, set-group-ID     the caller's real uid, root's
//                      crontab                      effective uid (set-user-ID)
//   spool (default)    /var/spool/cron/crontabs     /var/spool/cron
//   spool file         caller:crontab 0600, three   caller:caller's group 0600,
//                      header lines above the text  the text exactly
//   a stopped run      tmp.XXXXXX of the caller's   #tmp.HOST.XXXXXXXXXX, root's
//   leaves             in the spool                 (caller's group) until given
//                                                   to the caller
//   -r, no crontab     "no crontab for NAME"        "SPOOL/NAME: No such file or
//                                                   directory"
//   cron.allow/deny    AllowDeny.hpp                AllowDeny.hpp
//
// Both count a removal without a crontab as done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace otwrapd {

enum class CrontabKind { Debian, Cronie };

struct KindRules {
  std::string_view name;             // as --system-crontab-kind takes it
  std::string_view spool;            // the program's own spool directory
  int header_lines;                  // comment lines it writes above the text
  std::string_view leftover_prefix;  // its temporary files in the spool
  bool temporaries_start_as_root;    // made as root, given to the caller later
};

const KindRules& rules_of(CrontabKind kind);
std::optional<CrontabKind> kind_named(std::string_view name);

// The kind of the program at path, from its set-ID bits and what it answers
// to `-V` run as the account nobody (its gid alone) with the fixed
// environment: cronie prints its version, Debian's refuses the option with
// its usage. Nothing, and why, when it is neither, or is one without the
// bit it needs to write its spool.
struct Detection {
  std::optional<CrontabKind> kind{};
  std::string why{};
};
Detection detect_kind(const std::string& program, int timeout_ms);

// What the program said on a removal, when it only says that there was no
// crontab to remove.
bool says_no_crontab(CrontabKind kind, std::string_view words, std::string_view user);

// Whether the program's words say that it could not write its spool (a full
// disk, say), rather than that it refused the text: Debian's prints the
// cause ("No space left on device"), cronie only that the write failed
// ("error while writing new crontab to ...").
bool says_spool_unwritable(CrontabKind kind, std::string_view words);

// The program's words without the lines that are no answer to the caller:
// cronie's notice that it keeps no backup of the replaced crontab (the
// daemon runs it without HOME, so it never writes one as root in a
// caller's home).
std::string without_notices(CrontabKind kind, std::string words);

}  // namespace otwrapd
