/*
 * Builds a failure line from a request's names and its decoded wait status.
 */
#include "Ostrel/VovirBin/Utils/Exit.hpp"

#include "Ostrel/ChildErrorStringifier.hpp"

namespace Ostrel::VovirBin::Utils::Exit {

std::string exit_msg(int child_status, const Call& call) {
  // Expects the raw wait status: 768 (3 * 256) means exit code 3.
  const std::string autopsy = ChildErrorStringifier(child_status).terse_autopsy();
  return "Daemon request " + call.namespace_ + "/" + call.module + "/" + call.function + " failed: " + autopsy;
}

}  // namespace Ostrel::VovirBin::Utils::Exit
