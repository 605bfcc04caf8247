// The crontab command's front end: entry, dispatch and the crontab requests.
// Operations take the run's state and the streams they write to and return
// an exit status, so tests call them without a process.
//
// Roads: a caller whose login shell is a restricted shell (its path holds
// "/vembrel" or "/dallow") is served by the wrapper daemon otwrapd; every
// other caller is handed over to the system's crontab executable with the
// arguments unchanged, before any argument is looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class object;
}

namespace crontab {

class Output;
class Streams;

// The command name: the system command handed over to, and the program name
// of messages when argv[0] is missing.
inline constexpr std::string_view COMMAND_NAME = "crontab";

// The argument that asks for the new crontab on standard input.
inline constexpr std::string_view STDIN_MARKER = "-";

// As the first argument, on either road: "crontab (PACKAGE) VERSION" on
// standard output, status 0.
inline constexpr std::string_view VERSION_SWITCH = "--version";

// The crontab requests (their names, the record keys, how a value is read)
// are Ostrel/Wrap/Protocol's.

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
// The same against socket_path (_get_crontab_text passes the daemon's own).
Outcome _get_crontab_text_at(const Run& run, std::string_view socket_path);
Outcome _install_new_crontab(const Run& run, std::string_view text);

// The decisions of the two requests on the daemon client's result record.
Outcome _fetch_outcome(const Run& run, const boost::json::object& result);
Outcome _install_outcome(const Run& run, const boost::json::object& result);

// The operations. Each writes its messages to out (see bin/FdStream.hpp for
// why this is not a std::ostream) and returns the exit status of the run.
int _display_crontab(const Run& run, Output& out);
// An empty crontab installed; 1 when the daemon refused or failed.
int _remove_crontab(const Run& run, Output& out);
// From the file named by the first argument; 1 on any failure, a refusal
// by the daemon included.
int _install_crontab_from_file(const Run& run, Output& out);
// From the whole input of in_fd; 1 on any failure, a refusal by the daemon
// included.
int _install_crontab_from_stdin(const Run& run, Output& out, int in_fd);
// The usage text; always 1.
int _usage(Output& out);

enum class Operation { Edit, List, Remove, InvalidOption, InstallFromFile, InstallFromStdin };
// The first dispatch rule that applies to the arguments.
Operation _choose_operation(const std::vector<std::string>& args);
// Runs the operation the arguments choose, on a run whose crontab is fetched;
// the edit gets the iostreams of io, every other operation its byte sink.
int dispatch(const Run& run, Streams& io);

// Writes the VERSION_SWITCH line; the exit status.
int _print_version();

// Whether a login shell is one of the restricted shells; an absent shell is not.
bool _is_restricted_shell(const std::optional<std::string>& shell);

// Replaces the process with path, argv = path followed by args, environment
// unchanged; out (when given) and C stdio are flushed first. Returns only by
// throwing the fatal error (errno is the exec error).
[[noreturn]] void _hand_over(const std::string& path, const std::vector<std::string>& args, Output* out);

// The whole command: self-check hook, caller lookup, restricted-shell test,
// hand-over, one fetch, dispatch. Returns the exit status; fatal errors are
// thrown to main. The streams are made only on the daemon road.
int run_command(int argc, char** argv, Streams& io);

}  // namespace crontab
