// The system's own crontab program: which one, whether the daemon may run
// it, and running it as the caller.
//
// The daemon refuses a program that is not root's, that group or others can
// write, or that is this project's crontab command: the command hands
// restricted users to the daemon, so running it here would send the request
// back in a loop. The command is recognised by a mark in its bytes, whatever
// it is named or linked as; the daemon assembles that mark only at run time,
// so its own file never holds it and cannot be taken for the command.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otwrapd {

// The fixed environment of every run.
inline constexpr std::string_view CRONTAB_PATH_ENV = "PATH=/usr/bin:/bin";
inline constexpr std::string_view CRONTAB_LOCALE_ENV = "LC_ALL=C";
// Captured output beyond this is read and dropped.
inline constexpr std::size_t CRONTAB_OUTPUT_LIMIT = 65536;

// /usr/bin/crontab, or its highest relinked generation when it is a link to
// this project's command; nothing when there is none.
std::optional<std::string> default_system_crontab();

// The mark this project's command carries.
std::string command_mark();
// Whether the file at path holds the mark (read through, following links).
// Throws SysError when it cannot be read.
bool holds_command_mark(const std::string& path);

// Why the daemon must not run the program at path, or nothing.
std::optional<std::string> refuse_program(const std::string& path);

struct CrontabRun {
  int wait_status = 0;     // as waitpid reports it
  bool timed_out = false;  // killed at the timeout
  std::string output{};    // standard output and error together, bounded
};

// Runs program with args (argv[0] "crontab"), no shell, the fixed
// environment, stdin_text on standard input (from a memory file, so the
// program always reads a whole text), with the caller's current credentials;
// killed at timeout_ms. Throws SysError when it cannot be started.
CrontabRun run_crontab(const std::string& program, const std::vector<std::string>& args, std::string_view stdin_text,
                       int timeout_ms);

}  // namespace otwrapd
