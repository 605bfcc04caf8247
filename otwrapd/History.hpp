// The previous crontab texts, kept by the monitor before an install or a
// removal replaces them. One directory per user under the state directory
// (root, 0700), one file per generation named by its number (0600, written
// to a temporary name, synced, then renamed), at most --history
// generations; the oldest go first. The time of a generation is its file's
// modification time, the moment it was kept.
//
//   <state-dir>/<user>/       the user's generations, and .lock
//   <state-dir>/<user>/7      the text replaced by the 7th kept change
//
// The state directory is opened once (StateDir) and everything below it is
// reached from that descriptor (openat and its kin, no link followed): no
// path is resolved again, so nothing put in place of a directory later can
// redirect root's writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"

namespace otwrapd {

struct Generation {
  unsigned long long number = 0;
  std::time_t time = 0;
  std::size_t size = 0;
};

// Whether user can name a directory of its own (no '/', not empty, not
// starting with '.', at most 255 bytes).
bool usable_user_name(std::string_view user);

// An open directory and its path (for messages only).
struct Dir {
  Ostrel::Util::UniqueFd fd{};
  std::string path{};
};

// The state directory, created (root, 0700) when missing and create is
// set, opened without following a link; nothing when it is missing and may
// not be created. Throws std::runtime_error when it is not a directory of
// root's that only root can write, or cannot be made or opened.
std::optional<Dir> open_state_dir(const std::string& path, bool create = true);
// The same for a descriptor opened before (a monitor's, from its listener).
Dir state_dir_of(int fd, std::string path);

// <state-dir>/<user>, created (root, 0700) when missing. Throws SysError, or
// runtime_error when the name cannot name a directory or it exists but is
// not a directory of root's that only root can write.
Dir user_dir(const Dir& state, std::string_view user);
// The same, or nothing when it does not exist (not created).
std::optional<Dir> existing_user_dir(const Dir& state, std::string_view user);

// The user's generations, oldest first.
std::vector<Generation> generations(const Dir& user);

// One generation's text, or nothing when it is not kept.
std::optional<std::string> generation_text(const Dir& user, unsigned long long number);

// Keeps text as the newest generation and removes those beyond keep (keep 0:
// nothing is kept), under lock_history, which the caller holds. Returns the
// new generation's number (0 when none).
unsigned long long keep_generation(const Dir& user, std::string_view text, std::size_t keep);

// "GENERATION TIME SIZE FIRST-LINE" (TIME in UTC, ISO 8601), one generation;
// bytes of the first line that are not printable ASCII show as '?', and it is
// cut at 72 bytes.
std::string history_line(const Generation& g, std::string_view text);

// The per-user lock: an exclusive flock on <user-dir>/.lock, taken by the
// worker (on the lock file its monitor opened) and held while a request of
// that user is in the works; restore takes it too.
// Waits until deadline; an invalid UniqueFd when the lock stayed busy.
Ostrel::Util::UniqueFd lock_user(const Dir& user, int wait_ms);
// The lock file itself, opened (created if missing) but not locked.
Ostrel::Util::UniqueFd open_user_lock(const Dir& user);
// Takes the exclusive flock on an open lock file, waiting (blocked, in the
// order the waiters asked, woken when it is released) up to wait_ms;
// false when it stayed busy. Throws SysError.
bool take_lock(int fd, int wait_ms);

// The history lock: an exclusive flock on the user's directory, taken by
// whoever keeps a generation. A save's monitor takes it before the lock of
// its request is released and keeps the generation after the answer is out,
// so generations stay in the order of the runs. Waits up to wait_ms; an
// invalid UniqueFd when it stayed busy. Throws SysError.
Ostrel::Util::UniqueFd lock_history(const Dir& user, int wait_ms);

}  // namespace otwrapd
