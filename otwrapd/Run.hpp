// One install or removal through the system crontab with its history step,
// as the monitor runs it for a save and `otwrapd restore` runs it for the
// administrator: the same function for both, under the user's lock that the
// caller of run_with_history holds.
//
//   before the run   the spool file the run may replace is opened as root
//                    (the system crontab replaces a crontab by renaming a new
//                    file over it, so the open file keeps the old text), and
//                    the time noted (what counts as the run's leftovers)
//   the run          as the caller, by whoever the caller of run_with_history
//                    gives it to; it says whether the run was stopped
//                    (past --timeout, killed, or its process gone)
//   after the run    what a stopped run left in the spool (Spool.hpp:
//                    remove_leftovers) is removed; when the text in the spool is no
//                    longer the one before, the old one is held, with the
//                    history lock taken now, before the user's lock goes
//   keep()           once the user's lock is released: the held text becomes
//                    the newest generation (written and synced off the
//                    answer's way), and the history lock goes
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Install.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Options.hpp"
#include "otwrapd/Outcome.hpp"
#include "otwrapd/Spool.hpp"

namespace otwrapd {

// What a run gave: the program's outcome, or why it did not run.
struct RunResult {
  std::optional<InstallOutcome> outcome{};
  std::string failure{};  // when there is no outcome
};

// Whether a result means the run was cut short (past the timeout, killed,
// or not started): then it may have left a half-written file.
bool stopped(const RunResult& r);

// The answer to a save whose run gave r, and its outcome.
struct RunAnswer {
  boost::json::object record;
  Outcome outcome;
};
RunAnswer answer_of(const RunResult& r, std::string_view user, unsigned timeout_seconds);

// The text to keep in the history after a run: before, when there was a
// crontab and the spool no longer holds it (a refused run changed nothing).
std::optional<std::string> replaced_text(const std::optional<std::string>& before,
                                         const std::optional<std::string>& after);

// A line the history step has to say: logged by whoever runs the step (the
// daemon's listener, within its budget; restore, on standard error).
struct Note {
  Priority priority;
  std::string text;
  bool history_failed = false;  // the history could not be kept
};

class HistoryStep {
 public:
  HistoryStep(const Settings& settings, const Account& account, const Dir& user_dir)
      : s_(settings), account_(account), dir_(user_dir) {}
  HistoryStep(HistoryStep&&) = default;

  void before();
  void after(bool stopped);
  // Writes the held text as a generation; nothing when none is held.
  void keep();
  // Whether keep() wrote a generation; what the step has to say.
  bool kept() const { return kept_; }
  const std::vector<Note>& notes() const { return notes_; }

 private:
  std::size_t limit() const;
  const Settings& s_;
  const Account& account_;
  const Dir& dir_;
  std::optional<Ostrel::Util::UniqueFd> old_{};  // nothing: there was no crontab
  std::optional<std::string> to_keep_{};
  Ostrel::Util::UniqueFd history_lock_{};
  struct timespec run_started_ {};
  bool kept_ = false;
  std::vector<Note> notes_{};
};

// The history step around run(), which runs the system crontab and returns
// whether it was stopped. Returns the step, for keep() once the user's lock
// is released. Failures of the history itself are notes, never thrown: the
// run's answer stands.
HistoryStep run_with_history(const Settings& settings, const Account& account, const Dir& user_dir,
                             const std::function<bool()>& run);

}  // namespace otwrapd
