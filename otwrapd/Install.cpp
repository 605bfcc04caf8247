/*
 * Runs the system crontab once and sorts the result into one outcome kind. The run's status is
 * judged first, and the program's words decide only when it exited with a failure.
 */
#include "otwrapd/Install.hpp"

#include <sys/wait.h>

#include "otwrapd/SystemCrontab.hpp"

namespace otwrapd {

bool words_deny(std::string_view words) {
  return words.find("not allowed to use this program") != std::string_view::npos ||
         words.find("cannot use this program") != std::string_view::npos;
}

InstallOutcome install_text(CrontabKind kind, const std::string& program, std::string_view user, std::string_view text,
                            int timeout_ms) {
  const bool removal = text.empty();
  CrontabRun run = run_crontab(program, {removal ? "-r" : "-"}, text, timeout_ms);
  InstallOutcome o;
  o.wait_status = run.wait_status;
  // This has to read the output before the next statement moves it away.
  const bool none = says_no_crontab(kind, run.output, user);
  o.words = without_notices(kind, std::move(run.output));
  if (!o.words.empty() && o.words.back() == '\n') o.words.pop_back();
  using Kind = InstallOutcome::Kind;
  // Tested before the signal case, because a run stopped at the timeout is killed and would
  // otherwise count as Killed.
  if (run.timed_out)
    o.kind = Kind::TimedOut;
  else if (WIFSIGNALED(run.wait_status))
    o.kind = Kind::Killed;
  else if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
    o.kind = removal ? Kind::Removed : Kind::Installed;
  else if (removal && none)
    o.kind = Kind::Removed;
  else if (words_deny(o.words))
    o.kind = Kind::Denied;
  else if (says_spool_unwritable(kind, o.words))
    o.kind = Kind::Failed;
  else
    o.kind = Kind::Refused;
  return o;
}

}  // namespace otwrapd
