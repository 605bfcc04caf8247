/*
 * Turns the result of a system crontab run into the caller's answer and log outcome, and carries
 * out the history work around that run. run_with_history calls before(), the run and after() in
 * that order, and the step it returns still holds the replaced text and the history lock until
 * keep() writes the one and drops the other. Exceptions from reading, locking or writing the
 * history end as notes, so the run's answer does not depend on them.
 */
#include "otwrapd/Run.hpp"

#include <sys/wait.h>
#include <time.h>

#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Request.hpp"
#include "otwrapd/Spool.hpp"

namespace otwrapd {

namespace Protocol = Ostrel::Wrap::Protocol;
using Kind = InstallOutcome::Kind;

bool stopped(const RunResult& r) {
  // Denied, Refused and Failed count as runs that ended by themselves, so no leftovers are looked
  // for after them.
  return !r.outcome || r.outcome->kind == Kind::TimedOut || r.outcome->kind == Kind::Killed;
}

RunAnswer answer_of(const RunResult& r, std::string_view user, unsigned timeout_seconds) {
  if (!r.outcome) return {Protocol::failure_record(r.failure), Outcome::Failed};
  const InstallOutcome& o = *r.outcome;
  const std::string name(user);
  switch (o.kind) {
    case Kind::Installed:
      return {Protocol::installed_record("the crontab of " + name + " was installed"), Outcome::Installed};
    case Kind::Removed:
      return {Protocol::installed_record("the crontab of " + name + " was removed"), Outcome::Removed};
    case Kind::Denied: return {Protocol::denied_record(o.words), Outcome::Denied};
    case Kind::Refused:
      return {Protocol::refused_install_record("the crontab was not installed", o.words), Outcome::Refused};
    // A full disk is no refusal of the text: the answer keeps the program's
    // words, the log says the daemon failed.
    case Kind::Failed:
      return {Protocol::refused_install_record("the crontab was not installed", o.words), Outcome::Failed};
    case Kind::TimedOut:
      return {Protocol::failure_record("the system crontab ran past the timeout of " + std::to_string(timeout_seconds) +
                                           " seconds and was killed",
                                       o.wait_status),
              Outcome::Timeout};
    case Kind::Killed:
      // WTERMSIG means something only for a process ended by a signal, so Killed must come with
      // such a status: on Linux, 9 reads as signal 9.
      return {Protocol::failure_record(
                  "the system crontab was killed by signal " + std::to_string(WTERMSIG(o.wait_status)), o.wait_status),
              Outcome::Killed};
  }
  return {Protocol::failure_record("the system crontab gave an unknown outcome"), Outcome::Failed};
}

std::optional<std::string> replaced_text(const std::optional<std::string>& before,
                                         const std::optional<std::string>& after) {
  // The optionals are compared, not just their texts: "a" then "a" keeps nothing, "a" then no
  // crontab keeps "a", and an empty crontab then none keeps the empty text.
  if (!before || after == before) return std::nullopt;
  return before;
}

std::size_t HistoryStep::limit() const { return s_.options.max_text + WIRE_SLACK; }

// The time is taken even with history off, because after() needs it to clean up behind a stopped
// run.
void HistoryStep::before() {
  (void)::clock_gettime(CLOCK_REALTIME_COARSE, &run_started_);
  if (s_.options.history == 0) return;
  try {
    old_ = open_crontab(s_.spool, account_.name, account_.uid);
  } catch (const std::exception& e) {
    notes_.push_back({Priority::Error,
                      "history of " + log_value(account_.name) + ": " + e.what() + "; the replaced text is not kept",
                      true});
  }
}

void HistoryStep::after(bool was_stopped) {
  if (was_stopped) {
    if (std::size_t n = remove_leftovers(s_.spool, rules_of(s_.kind), account_.uid, account_.gid, run_started_))
      notes_.push_back({Priority::Warning,
                        "removed " + std::to_string(n) + " unfinished crontab file(s) of " + log_value(account_.name)});
  }
  // Also the way out when history is off or before() could not open the crontab.
  if (!old_ || !*old_) return;
  try {
    std::optional<std::string> file = read_bounded(old_->get(), limit());
    old_.reset();
    if (!file) throw std::runtime_error("the replaced crontab is larger than " + std::to_string(limit()) + " bytes");
    const int header = rules_of(s_.kind).header_lines;
    const std::optional<std::string> before = std::string(skip_header(*file, header));
    to_keep_ = replaced_text(before, current_text(s_.spool, account_.name, account_.uid, limit(), header));
    if (!to_keep_) return;
    // Taken before the user's lock is released, so that generations keep
    // the order of the runs.
    history_lock_ = lock_history(dir_, static_cast<int>(s_.options.timeout_seconds) * 1000);
    // Without the lock the text is dropped, so keep() finds nothing to write; the throw just
    // shares the note below.
    if (!history_lock_) {
      to_keep_.reset();
      throw std::runtime_error("the history stayed busy; generation not kept");
    }
  } catch (const std::exception& e) {
    notes_.push_back({Priority::Error, "history of " + log_value(account_.name) + ": " + e.what(), true});
  }
}

void HistoryStep::keep() {
  if (to_keep_) {
    try {
      keep_generation(dir_, *to_keep_, s_.options.history);
      kept_ = true;
    } catch (const std::exception& e) {
      notes_.push_back({Priority::Error, "history of " + log_value(account_.name) + ": " + e.what(), true});
    }
  }
  // Reset whether or not the write succeeded, so a failed write does not go on holding the lock
  // and a second call writes nothing.
  to_keep_.reset();
  history_lock_.reset();
}

// The step keeps references to settings, account and user_dir, so all three must outlive the
// returned object.
HistoryStep run_with_history(const Settings& settings, const Account& account, const Dir& user_dir,
                             const std::function<bool()>& run) {
  HistoryStep step(settings, account, user_dir);
  step.before();
  step.after(run());
  return step;
}

}  // namespace otwrapd
