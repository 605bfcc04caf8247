// The crontab command's front end: entry, dispatch and the crontab requests.
// Operations take the run's state and the streams they write to and return
// an exit status, so tests call them without a process.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace crontab {

// The command name: the system command handed over to, and the data key of
// the install request.
inline constexpr std::string_view COMMAND_NAME = "crontab";

// What one run knows once the caller is looked up and the crontab fetched.
struct Run {
  std::string program_name;       // argv[0] as invoked, for messages
  std::vector<std::string> args;  // without the program name, unchanged
  std::string username;           // empty when the uid has no entry
  std::string crontab_text;       // as fetched, set once before dispatch
};

// (success flag, crontab text or a message for the user).
struct Outcome {
  bool ok = false;
  std::string text;
};

Outcome _get_crontab_text(const Run& run);
Outcome _install_new_crontab(const Run& run, std::string_view text);

}  // namespace crontab
