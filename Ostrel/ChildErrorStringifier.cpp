/*
 * Sorts a wait status into exited, killed or stopped with the wait macros, and falls back to the
 * raw number.
 */
#include "Ostrel/ChildErrorStringifier.hpp"

#include <string.h>
#include <sys/wait.h>

namespace Ostrel {

std::string ChildErrorStringifier::terse_autopsy() const {
  if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const int sig = WTERMSIG(status_);
    std::string out = "killed by signal " + std::to_string(sig);
    // Null for a signal without an abbreviation, such as a real-time one; the number then stands
    // alone.
    if (const char* abbrev = ::sigabbrev_np(sig)) {
      out += " (SIG";
      out += abbrev;
      out += ')';
    }
    // On Linux, status 139 is 128 + 11: signal 11 with the core flag set.
    if (WCOREDUMP(status_)) out += ", core dumped";
    return out;
  }
  if (WIFSTOPPED(status_)) {
    const int sig = WSTOPSIG(status_);
    std::string out = "stopped by signal " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) {
      out += " (SIG";
      out += abbrev;
      out += ')';
    }
    return out;
  }
  return "ended with wait status " + std::to_string(status_);
}

}  // namespace Ostrel
