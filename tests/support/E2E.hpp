// End-to-end runs of the built crontab program, unchanged, in a private mount
// namespace where fixtures sit on the fixed paths it uses:
//
//   /etc/passwd, /etc/shadow     bind-mounted fixture files (uid 0's entry
//                                gives the login shell the case needs)
//   /usr/local                   a fresh tmpfs holding /usr/local/bin,
//                                /usr/local/ostrel/bin and the daemon's socket
//                                directory /usr/local/ostrel/var
//   /usr/bin                     a fresh tmpfs holding only what the case
//                                puts there; by default /usr/bin/crontab is the
//                                fake system crontab, which records its argv
//   /tmp (private_tmp only)      a fresh tmpfs; the work directory stays
//                                visible at its host path
//
// The scripted daemon (otwrapd_script) listens at the real socket path when
// the case gives a Daemon, recording every request. The command runs with
// its working directory in a per-run work directory under /tmp (relative
// fixture paths land there), standard input from the case, and its output,
// exit status and the daemon's records collected into a Result.
//
// The run happens in a forked child of the test process, which enters the
// namespace, builds the fixtures, runs the daemon and the command, and
// writes everything to the work directory; the test process reads it back.
// Nothing on the host changes; the work directory is removed afterwards.
//
//   static const Harness h(OSTREL_BUILD_DIR);
//   if (auto why = h.skip_reason()) GTEST_SKIP() << *why;
//   Result r = h.run({.args = {"-l"}, .shell = "/usr/local/bin/dallow",
//                     .daemon = Daemon{{"=" + fetch_answer("* * * * * x\n")}}});
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Wrap/Protocol.hpp"

namespace Ostrel::Test::E2E {

inline constexpr std::string_view kSocketPath = Ostrel::Wrap::Protocol::SOCKET_PATH;

// A fixture made inside the namespace before the run. A relative path is
// taken under the work directory (the command's working directory).
struct File {
  std::string path{};
  std::string content{};  // the file's bytes, unless one of the next is set
  unsigned mode = 0644;
  std::string copy_of{};   // copy this file's bytes instead (a built tool)
  std::string link_to{};   // make a symbolic link with this target instead
  bool directory = false;  // make a directory instead
};

struct Daemon {
  // otwrapd_script answer forms (tests/support/ScriptedDaemon.hpp: "=TEXT",
  // "@FILE", "close", "delay:MS:FORM", "signal:SIG:FORM", ...); a plain
  // "=TEXT" may hold any bytes (it goes through a file).
  std::vector<std::string> answers{};
  // With a value and no answers: store mode, the store file starting with
  // this content (nothing: the file is missing).
  bool store_mode = false;
  std::optional<std::string> store{};
};

enum class SystemCrontab {
  Recorder,  // /usr/bin/crontab is the fake system crontab
  Absent,    // /usr/bin holds no crontab (add your own with files)
};

struct Scenario {
  std::vector<std::string> args{};           // after the program name
  std::string argv0 = "crontab";             // the invocation name
  std::optional<std::string> program{};      // the file run; default: the built crontab
  std::string shell = "/bin/bash";           // login shell of uid 0 in the fixture passwd
  std::optional<std::string> passwd{};       // the whole fixture passwd instead
  std::optional<std::string> shadow{};       // the whole fixture shadow instead
  std::optional<Daemon> daemon{};            // nothing: nobody listens on the socket
  std::optional<std::string> stdin_text{};   // nothing: standard input is /dev/null
  bool stdin_closed = false;                 // descriptor 0 closed instead
  bool stdin_silent = false;                 // a pipe that stays open and silent instead
  std::vector<int> ignored_signals{};        // ignored by the caller (SIG_IGN across the exec)
  bool stdout_closed = false;                // descriptor 1 closed (Result::out stays empty)
  bool stderr_closed = false;                // descriptor 2 closed (Result::err stays empty)
  std::optional<std::string> stdout_path{};  // standard output opened on this file (/dev/full)
  // The command runs as this uid and gid, without supplementary groups; the
  // work directory becomes searchable and the daemon's socket writable for it.
  std::optional<unsigned> uid{};
  std::optional<unsigned> max_files{};  // RLIMIT_NOFILE of the command
  SystemCrontab system_crontab = SystemCrontab::Recorder;
  std::vector<File> files{};
  // The environment: these "NAME=value" entries, after PATH=/usr/bin:/bin
  // and the fake system crontab's record variable.
  std::vector<std::string> env{};
  bool private_tmp = false;
  // Run in the namespace with the work directory's path: setup after the
  // fixtures and before the daemon starts; inspect after the command ended
  // (its text is returned in Result::inspected). They run in the forked
  // child: report problems through the returned text, not gtest macros.
  std::function<void(const std::string& workdir)> setup{};
  std::function<std::string(const std::string& workdir)> inspect{};
  int timeout_seconds = 30;
};

struct Result {
  int status = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out{};  // standard output
  std::string err{};  // standard error
  // When the fake system crontab ran: its argv (argv[0] is the path it was
  // started as) and its environment.
  std::optional<std::vector<std::string>> handed_over{};
  std::vector<std::string> handed_over_env{};
  // Descriptors 0, 1, 2 as the system crontab found them: one letter each,
  // r (read-only), w (write-only), b (both) or - (closed).
  std::string handed_over_fds{};
  std::vector<std::string> requests{};  // raw bytes of each request, in order
  std::optional<std::string> store{};   // the store file after the run
  std::string inspected{};
  std::string daemon_err{};     // the daemon's standard error
  std::string harness_error{};  // empty unless the harness failed
};

class Harness {
 public:
  explicit Harness(std::string build_dir);

  // Why end-to-end runs cannot work here (not root, no mount namespace, a
  // program not built), or nothing.
  std::optional<std::string> skip_reason() const;

  Result run(const Scenario& scenario) const;

  // A program of the build directory (crontab, otwrapd_script, a tool).
  std::string tool(std::string_view name) const;

 private:
  std::string build_dir_{};
};

// The record of a request as the daemon received it, read as a daemon reads
// it (Protocol::parse_request: closing text, byte mode, the seven members,
// the version). Throws Protocol::RequestError when it is not one.
boost::json::object request_record(std::string_view raw);

// Answer texts of the daemon (Protocol's records, encoded): a successful
// fetch with this crontab text, and an install outcome.
std::string fetch_answer(std::string_view crontab);
std::string install_answer(bool accepted, std::string_view daemon_message);

// The passwd line of uid 0 with this shell, as the fixture holds it.
std::string passwd_for_root(std::string_view shell);

}  // namespace Ostrel::Test::E2E
