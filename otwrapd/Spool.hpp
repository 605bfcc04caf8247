// The system crontab's spool, as the privileged side reads it. The daemon
// never writes a crontab here itself (the system crontab program does, as the
// caller); it only reads the caller's file for a fetch and for the history,
// and removes what a killed system crontab left behind.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/Kind.hpp"

namespace otwrapd {

// Debian's system crontab writes a header of three comment lines above the
// text, and its -l and -e skip up to that many leading lines that begin with
// '#'; cronie writes none and skips none. The caller's text is what is left
// after the same skip of the kind's header_lines.
std::string_view skip_header(std::string_view file_text, int header_lines);

// The caller's crontab file opened for reading, without following a symbolic
// link: a regular file owned by uid with one link. Anything else (absent, a
// link, a directory, another owner, a second link) counts as no crontab and
// gives nothing. Throws Ostrel::Util::SysError for a failure that is not one
// of those.
std::optional<Ostrel::Util::UniqueFd> open_crontab(const std::string& spool_dir, std::string_view user, uid_t uid);

// All of fd's bytes from offset 0, or nothing when there are more than limit.
// Throws SysError for a read failure.
std::optional<std::string> read_bounded(int fd, std::size_t limit);

// The caller's crontab text (header skipped) as it is now: nothing when it has
// no crontab. Throws SysError, or std::runtime_error when over limit.
std::optional<std::string> current_text(const std::string& spool_dir, std::string_view user, uid_t uid,
                                        std::size_t limit, int header_lines);

// The temporary files a system crontab stopped half-way leaves in the spool
// (the kind's leftover_prefix): Debian's are the caller's from the start;
// cronie's are root's, with the caller's group, until it gives them to the
// caller. A root's one last written before the run began is no file of the
// run's (it may be another run's of a user of the same group, or an old
// one), so only those written since `since` (CLOCK_REALTIME_COARSE, the
// clock file times come from, read before the run) count. Removes regular
// files with the prefix owned by uid, and those owned by root with group gid
// written since then; returns how many.
std::size_t remove_leftovers(const std::string& spool_dir, const KindRules& kind, uid_t uid, gid_t gid,
                             const struct timespec& since);

}  // namespace otwrapd
