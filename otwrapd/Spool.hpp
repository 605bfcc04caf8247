// The system crontab's spool, as the privileged side reads it. The daemon
// never writes a crontab here itself (the system crontab program does, as the
// caller); it only reads the caller's file for a fetch and for the history,
// and removes what a killed system crontab left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"

namespace otwrapd {

// The system crontab writes a header of three comment lines above the text,
// and its -l and -e skip up to that many leading lines that begin with '#'.
// The caller's text is what is left after the same skip.
inline constexpr int HEADER_LINES = 3;
std::string_view skip_header(std::string_view file_text);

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
                                        std::size_t limit);

// Removes the temporary files (tmp.*) owned by uid that a system crontab
// stopped half-way left in the spool; returns how many.
std::size_t remove_leftovers(const std::string& spool_dir, uid_t uid);

}  // namespace otwrapd
