// Starts the scripted daemon (tests/tools/otwrapd_script) for a benchmark:
// it listens at socket and serves answer (one of its answer forms), and is
// ready once it has written its 6-byte ready line. Its pid, or -1.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

inline pid_t start_scripted_daemon(const std::string& socket, const std::string& answer) {
  const std::string program = std::string(OSTREL_BUILD_DIR) + "/otwrapd_script";
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(program.c_str(), program.c_str(), "--socket", socket.c_str(), answer.c_str(), static_cast<char*>(nullptr));
    std::perror(program.c_str());
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[6];
  const bool ok = pid > 0 && ::read(out[0], ready, sizeof ready) == 6;
  ::close(out[0]);
  return ok ? pid : -1;
}
