// What each process of a user was last given of the crontab, so that a save
// made from a text that is no longer the crontab is refused instead of
// silently undoing another session's change (a lost update).
//
// The connecting process is named by the kernel: its pid (SO_PEERCRED) and
// its start time (/proc/PID/stat), which tells it from a later process with
// the same pid; where the kernel offers SO_PEERPIDFD, the start time is read
// while the peer's pidfd shows it alive, so a pid already reused cannot be
// mistaken for the connector. A fetch records, under the user's lock, the
// process and the revision of the crontab it was given (a digest of the
// spool file's bytes, so a change by any road counts); a save of a process
// whose record holds another revision than the crontab's now is refused, and
// the record then takes the current one (the retry is installed: the user
// was told once). At most RECORDS per user, in <user-dir>/.sessions (root,
// 0600); records older than a day count as absent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/History.hpp"

namespace otwrapd {

// The process at the other end of a connection; no start time when it
// could not be read (it has ended, say): such a process has no record.
struct Peer {
  pid_t pid = 0;
  std::optional<std::uint64_t> start{};
};

// The peer's pidfd (SO_PEERPIDFD), or an invalid descriptor where the
// kernel has none (before Linux 6.5).
Ostrel::Util::UniqueFd peer_pidfd(int conn);
// The process whose SO_PEERCRED pid is pid, its start time read now (the
// listener does so at accept where there is no pidfd), or through its
// pidfd, which pins it: read while the pidfd shows it alive, the pid cannot
// have been given to another process (the monitor does so, off the
// request's way).
Peer peer_by_pid(pid_t pid);
Peer peer_through(pid_t pid, int pidfd);
// The start time of pid (clock ticks after boot), or nothing.
std::optional<std::uint64_t> start_time_of(pid_t pid);

// The revision of a spool file's bytes (nothing: no crontab); never 0.
std::uint64_t revision_of(const std::optional<std::string_view>& file);

inline constexpr std::size_t RECORDS = 64;
inline constexpr std::time_t RECORD_LIFE = 24 * 60 * 60;

struct Record {
  std::int32_t pid;
  std::uint32_t unused;
  std::uint64_t start;
  std::uint64_t revision;
  std::int64_t at;  // when it was written (wall clock, seconds)
};

// Where peer's record goes among records: its own, else a free place, else
// one that is out of date or whose process has ended (alive says whether a
// record's process still lives), else the oldest (dropped: *dropped_live
// set). records.size() when it is appended.
std::size_t place_for(const std::vector<Record>& records, const Peer& peer, std::time_t now,
                      const std::function<bool(const Record&)>& alive, bool* dropped_live);

// The recorded revision of peer, if any and not out of date.
std::optional<std::uint64_t> recorded(const std::vector<Record>& records, const Peer& peer, std::time_t now);

// The records of a user, read and written under the user's lock. Throws
// SysError.
std::vector<Record> read_records(const Dir& user);
void write_records(const Dir& user, const std::vector<Record>& records);

// Records revision for peer (a process with a start time) in user's
// records; true when a live process's record had to go for it.
bool remember(const Dir& user, const Peer& peer, std::uint64_t revision);
// peer's recorded revision, if any.
std::optional<std::uint64_t> recalled(const Dir& user, const Peer& peer);

}  // namespace otwrapd
