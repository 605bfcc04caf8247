// The entry of the crontab command and the crontab requests.
//
// Start-up order, each step of which may end the run:
//   1. the self-check hook (Ostrel::BinCheck) looks at the first argument,
//      and so does --version;
//   2. the caller's password entry (effective uid) gives name and shell; a
//      password file that cannot be opened or read ends the run (status 1,
//      nothing run): only a file that was read and has no entry for the uid
//      counts as "no entry", which is not restricted;
//   3. a caller without a restricted shell is handed over to the system
//      crontab (found by Ostrel::Vorrel) before any argument is looked at;
//      only when none is found does such a caller go on like a restricted one;
//   4. one fetch of the current crontab through otwrapd; a failure ends the
//      run with its message and status 1, whatever the arguments;
//   5. dispatch to one operation.
// Nothing of the daemon road (JSON values, the logger, sockets) is built
// before step 4, so the hand-over costs one lookup and one exec.
//
// All user messages go to standard output; fatal errors are thrown to main.
// The daemon owns the crontab: the text is sent and shown byte for byte and
// never checked here. The daemon's own messages are shown with their control
// bytes escaped (Ostrel/Util/Escape).
#include "bin/Crontab.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <stdexcept>

#include "Ostrel/BinCheck.hpp"
#include "Ostrel/LoadFile.hpp"
#include "Ostrel/PwCache.hpp"
#include "Ostrel/Util/Escape.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Version.hpp"
#include "Ostrel/Vorrel.hpp"
#include "Ostrel/Wrap.hpp"
#include "Ostrel/Wrap/Config.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "bin/Edit.hpp"
#include "bin/FdStream.hpp"

namespace crontab {
namespace json = boost::json;

namespace {

constexpr std::string_view kUsage =
    "usage: crontab [ file | - ]\tinstall a new crontab from file or standard input\n"
    "       crontab -l\t\tlist the crontab\n"
    "       crontab -r\t\tremove the crontab\n"
    "       crontab -e\t\tedit the crontab\n";

// Fixed message texts.
constexpr std::string_view kHandOverFailed = "Failed to execute: ";
constexpr std::string_view kHandOverSeparator = ": ";
constexpr std::string_view kInvalidOption = "invalid option: ";
constexpr std::string_view kAccountUnreadable = ": cannot look up your account: ";
constexpr std::string_view kFetchFailed = "Cannot read your current crontab: the crontab service said: ";
constexpr std::string_view kDeniedUser = "User ";
constexpr std::string_view kDeniedNotAllowed = " is not allowed to use crontab through ";
constexpr std::string_view kDeniedAsk = "; ask the administrator to allow you.";
constexpr std::string_view kNoCrontab = "Unexpected fetch answer: ";
constexpr std::string_view kInstallFailed = "Cannot install your new crontab: the crontab service said: ";
constexpr std::string_view kInstalled = ": installing new crontab";
constexpr std::string_view kFileMissingOpen = "\"";
constexpr std::string_view kFileMissing = "\" does not exist.\n";
constexpr std::string_view kReadFailed = ": failed to read \"";
constexpr std::string_view kReadFailedSeparator = "\": ";
constexpr std::string_view kReadFailedEnd = ".\n";
constexpr std::string_view kEmptyFile = ": file \"";
constexpr std::string_view kEmptyFileEnd = "\" is empty.\n";
constexpr std::string_view kNoInput = "No input on stdin.\n";
constexpr char kEnding = '\n';

using Ostrel::Wrap::Protocol::text_of;
using Ostrel::Wrap::Protocol::truthy;
namespace Protocol = Ostrel::Wrap::Protocol;

// The daemon's words as the user sees them: control bytes escaped, so that
// an answer cannot drive the terminal. A status message is one line; a
// reason (the refusal of an install, a failure text given as data) keeps
// its line feeds and tabs, because the system crontab's error report that
// it may carry runs over several lines.
std::string message_of(const json::value* v) { return Ostrel::Util::escape_controls(text_of(v)); }
std::string reason_of(const json::value* v) { return Ostrel::Util::escape_controls(text_of(v), "\n\t"); }

Ostrel::Wrap::Options request(std::string_view function) {
  Ostrel::Wrap::Options o;
  o.namespace_ = std::string(Protocol::CRON_NAMESPACE);
  o.module = std::string(Protocol::CRON_MODULE);
  o.function = std::string(function);
  o.env = Ostrel::Wrap::Config::safe_hashref_of_allowed_env();
  return o;
}

// Installs text and reports the outcome; the status follows the daemon's
// answer, so a script sees a refusal.
int install_and_report(const Run& run, std::string_view text, Output& out) {
  Outcome outcome = _install_new_crontab(run, text);
  out << outcome.text << kEnding;
  return outcome.ok ? 0 : 1;
}

bool is_option(const std::vector<std::string>& args, std::string_view option) {
  for (const std::string& a : args)
    if (a == option) return true;
  return false;
}

}  // namespace

Outcome _fetch_outcome(const Run& run, const json::object& result) {
  const json::value* statusmsg = result.if_contains(Protocol::KEY_STATUSMSG);
  if (!truthy(result.if_contains(Protocol::KEY_STATUS)))
    return {false, std::string(kFetchFailed) + message_of(statusmsg)};
  const json::value* data = result.if_contains(Protocol::KEY_DATA);
  if (!truthy(data) || !data->is_object()) return {false, reason_of(data)};
  const json::object& fields = data->get_object();
  if (truthy(fields.if_contains(Protocol::KEY_DENIED))) {
    std::string msg(kDeniedUser);
    msg += run.username;
    msg += kDeniedNotAllowed;
    msg += run.program_name;
    msg += kDeniedAsk;
    return {false, msg};
  }
  const json::value* crontab = fields.if_contains(Protocol::KEY_CRONTAB);
  if (!crontab) return {false, std::string(kNoCrontab) + message_of(statusmsg)};
  return {true, text_of(crontab)};  // the user's own text: byte for byte
}

Outcome _install_outcome(const Run& run, const json::object& result) {
  const json::value* data = result.if_contains(Protocol::KEY_DATA);
  const bool empty_data = !truthy(data) || (data->is_object() && data->get_object().empty());
  if (!truthy(result.if_contains(Protocol::KEY_STATUS)) || empty_data)
    return {false, std::string(kInstallFailed) + message_of(result.if_contains(Protocol::KEY_STATUSMSG))};
  if (!data->is_object()) return {false, reason_of(data)};
  const json::object& fields = data->get_object();
  if (truthy(fields.if_contains(Protocol::KEY_STATUS))) return {true, run.program_name + std::string(kInstalled)};
  return {false, reason_of(fields.if_contains(Protocol::KEY_STATUSMSG))};
}

Outcome _get_crontab_text(const Run& run) { return _get_crontab_text_at(run, Protocol::SOCKET_PATH); }

Outcome _get_crontab_text_at(const Run& run, std::string_view socket_path) {
  json::object result = Ostrel::Wrap::_send_otwrapd_request_at(request(Protocol::FETCH_FUNCTION), socket_path);
  // The command never reads the answer text the client keeps beside the
  // record; a huge crontab is copied out of the record below, and without
  // that second copy of the answer the copy stays within twice its size.
  result.erase(Ostrel::Wrap::RESPONSE_REF_KEY);
  return _fetch_outcome(run, result);
}

Outcome _install_new_crontab(const Run& run, std::string_view text) {
  Ostrel::Wrap::Options o = request(Protocol::SAVE_FUNCTION);
  json::object data;
  data[Protocol::KEY_CRONTAB] = json::string_view(text.data(), text.size());
  o.data = json::value(std::move(data));
  return _install_outcome(run, Ostrel::Wrap::send_otwrapd_request(o));
}

int _usage(Output& out) {
  out << kUsage;
  return 1;
}

int _display_crontab(const Run& run, Output& out) {
  out << run.crontab_text;
  return 0;
}

int _remove_crontab(const Run& run, Output& out) { return install_and_report(run, "", out); }

int _install_crontab_from_file(const Run& run, Output& out) {
  const std::string& file = run.args.at(0);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      out << kFileMissingOpen << file << kFileMissing;
      return _usage(out);
    }
    // There may well be a file: say why it cannot be used.
    out << run.program_name << kReadFailed << file << kReadFailedSeparator << Ostrel::Util::errtext(err)
        << kReadFailedEnd;
    return 1;
  }
  errno = 0;
  std::optional<std::string> text = Ostrel::LoadFile::loadfile(file);
  if (!text || text->empty()) {
    if (int err = errno; err != 0) {
      out << run.program_name << kReadFailed << file << kReadFailedSeparator << Ostrel::Util::errtext(err)
          << kReadFailedEnd;
      return 1;
    }
    out << run.program_name << kEmptyFile << file << kEmptyFileEnd;
    return _usage(out);
  }
  return install_and_report(run, *text, out);
}

int _install_crontab_from_stdin(const Run& run, Output& out, int in_fd) {
  const std::string text = read_all(in_fd);
  if (text.empty()) {
    out << kNoInput;
    return _usage(out);
  }
  return install_and_report(run, text, out);
}

Operation _choose_operation(const std::vector<std::string>& args) {
  if (is_option(args, "-e")) return Operation::Edit;
  if (is_option(args, "-l")) return Operation::List;
  if (is_option(args, "-r")) return Operation::Remove;
  for (const std::string& a : args)
    if (a.size() >= 2 && a[0] == '-' && a[1] != 'l' && a[1] != 'e' && a[1] != 'r') return Operation::InvalidOption;
  if (!args.empty() && !args[0].empty() && args[0] != STDIN_MARKER) return Operation::InstallFromFile;
  return Operation::InstallFromStdin;
}

int dispatch(const Run& run, Streams& io) {
  const Operation op = _choose_operation(run.args);
  if (op == Operation::Edit) return _edit_crontab(run, io.out(), io.in());
  Output& out = io.raw_out();
  switch (op) {
    case Operation::Edit: break;
    case Operation::List: return _display_crontab(run, out);
    case Operation::Remove: return _remove_crontab(run, out);
    case Operation::InvalidOption: out << kInvalidOption << run.args.at(0) << kEnding; return _usage(out);
    case Operation::InstallFromFile: return _install_crontab_from_file(run, out);
    case Operation::InstallFromStdin: return _install_crontab_from_stdin(run, out, STDIN_FILENO);
  }
  return 1;
}

bool _is_restricted_shell(const std::optional<std::string>& shell) {
  return shell && (shell->find("/vembrel") != std::string::npos || shell->find("/dallow") != std::string::npos);
}

void _hand_over(const std::string& path, const std::vector<std::string>& args, Output* out) {
  if (out) out->flush();
  std::fflush(nullptr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  const int err = errno;
  std::string message(kHandOverFailed);
  message += path;
  message += kHandOverSeparator;
  message += Ostrel::Util::errtext(err);
  message += kEnding;
  std::runtime_error failure(message);
  errno = err;
  throw failure;
}

int _print_version() {
  std::string line(Ostrel::Version::COMMAND_LINE);
  line += kEnding;
  return Ostrel::Util::write_all(STDOUT_FILENO, line) ? 0 : 1;
}

int run_command(int argc, char** argv, Streams& io) {
  std::optional<std::string_view> first;
  if (argc > 1) first = argv[1];
  if (std::optional<int> status = Ostrel::BinCheck::process(first)) return *status;
  if (first == VERSION_SWITCH) return _print_version();

  Run run;
  run.program_name = argc > 0 ? argv[0] : std::string(COMMAND_NAME);
  run.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Fail closed: an unreadable file must not make a restricted caller look
  // like one without an entry, who is handed over to the system crontab.
  Ostrel::PwCache::PwEntry entry;
  try {
    entry = Ostrel::PwCache::getpwuid_fail_closed(::geteuid());
  } catch (const Ostrel::PwCache::Unreadable& e) {
    io.raw_out() << run.program_name << kAccountUnreadable << e.what() << kEnding;
    return 1;
  }
  if (!entry.empty()) run.username = entry.login_name().value_or("");
  const std::optional<std::string> shell = entry.empty() ? std::nullopt : entry.login_shell();

  if (!_is_restricted_shell(shell))
    if (std::optional<std::string> system = Ostrel::Vorrel::get_system_binary(COMMAND_NAME))
      _hand_over(*system, run.args, nullptr);  // nothing was written yet

  Outcome fetched = _get_crontab_text(run);
  if (!fetched.ok) {
    io.raw_out() << fetched.text << kEnding;
    return 1;
  }
  run.crontab_text = std::move(fetched.text);
  return dispatch(run, io);
}

}  // namespace crontab
