// The one-line text for a daemon request whose process ended with a
// non-zero wait status: "Daemon request Ostrel/Cron/fetch failed: exited
// with status 3" (names joined by "/", a missing one counts as empty).
#pragma once

#include <string>

namespace Ostrel::VovirBin::Utils::Exit {

// The call record (identifier mapping: "namespace" is namespace_).
struct Call {
  std::string namespace_;
  std::string module;
  std::string function;
};

// child_status is a wait status as waitpid() reports it.
std::string exit_msg(int child_status, const Call& call);

}  // namespace Ostrel::VovirBin::Utils::Exit
