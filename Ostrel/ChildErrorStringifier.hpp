// Describes how a child process ended, from its wait status.
#pragma once

#include <string>

namespace Ostrel {

class ChildErrorStringifier {
 public:
  explicit ChildErrorStringifier(int wait_status) : status_(wait_status) {}
  // "exited with status 3", "killed by signal 9 (SIGKILL)",
  // "killed by signal 11 (SIGSEGV), core dumped".
  std::string terse_autopsy() const;

 private:
  int status_;
};

}  // namespace Ostrel
