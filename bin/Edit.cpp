// The interactive edit behind "-e": the crontab fetched at start-up goes into
// a private temporary file, the user's editor runs on it as a child process
// (no shell, one argument: the file's path), and what the editor left behind
// is sent with the install request. When the daemon refuses the text the user
// may go back into the editor, on the same file, as often as they like.
//
// The temporary file must not outlive the edit. Every ordinary way out
// returns through _edit_crontab, so the TempFile object removes the file as
// it is destroyed, also while an exception unwinds to main. A signal whose
// default action ends the process would otherwise leave the file on disk:
// - while the editor runs, hang-up and termination are blocked and waited
//   for together with the editor's end, passed on to the editor, and once
//   the editor is gone the file is removed and the signal is raised again
//   with its default action; interrupt and quit are ignored (they are meant
//   for the editor, which shares the terminal);
// - for the rest of the file's life (the retry question, the install
//   request, the writing of messages) hang-up, interrupt, quit, termination
//   and broken pipe run a handler that removes the file and then ends the
//   process by the same signal with its default action. The handler is in
//   place, with the signals blocked, before the file is made, so there is no
//   moment at which the file exists without it. During a daemon exchange the
//   client's own broken-pipe guard stands in for it (a broken pipe there is
//   a failed exchange, not the end of the command).
// In both cases the command ends as the signal would have ended it.
#include "bin/Edit.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Ostrel/ChildErrorStringifier.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/FindBin.hpp"
#include "Ostrel/LoadFile.hpp"
#include "Ostrel/PwCache.hpp"
#include "Ostrel/TempFile.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace crontab {

namespace {

constexpr std::string_view NO_TEMP_FILE = "Could not create a temporary file.\n";
constexpr std::string_view NO_EDITOR = "no editor found; set VISUAL or EDITOR to the bare name of your editor.";
constexpr std::string_view EDITOR_FAILED = ": the editor failed: ";
constexpr std::string_view READ_FAILED = ": failed to read ";
constexpr std::string_view NO_CHANGES = ": no changes\n";
constexpr std::string_view RETRY_QUESTION = "Do you want to retry the same edit? ";
constexpr std::string_view RETRY_REMINDER = "Enter Y or N\n";
constexpr std::string_view END_OF_INPUT = ": end of input; the edited crontab was not installed\n";

bool contains_any(std::string_view line, std::string_view letters) {
  return line.find_first_of(letters) != std::string_view::npos;
}

// ---- The file's life under signals (see the top of the file).

constexpr int kFileSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

// The handler's view of the file: written only while the signals are
// blocked, so the handler never sees half a path.
char g_file_path[PATH_MAX];
volatile sig_atomic_t g_file_watched = 0;
pid_t g_file_owner = 0;

// Only async-signal-safe calls. A forked editor that has not yet reached its
// exec runs this too: it is not the owner and removes nothing.
extern "C" void remove_file_and_end(int sig) {
  if (g_file_watched != 0 && ::getpid() == g_file_owner) ::unlink(g_file_path);
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  ::sigaction(sig, &deflt, nullptr);
  ::raise(sig);  // pending: sig is blocked while its handler runs
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);  // not reached: each of these signals ends the process
}

// Installs the handler for the file's life and puts the caller's state back
// when destroyed. Made with the signals blocked; unblock() once the file is
// watched (or known not to exist). A signal the caller ignored stays
// ignored: it would not have ended the command either.
class FileSignals {
 public:
  FileSignals() {
    sigemptyset(&set_);
    for (int sig : kFileSignals) sigaddset(&set_, sig);
    check(sigprocmask(SIG_BLOCK, &set_, &old_mask_), "sigprocmask");
    struct sigaction handler {};
    handler.sa_handler = remove_file_and_end;
    handler.sa_mask = set_;  // the first signal decides; the others wait
    for (std::size_t i = 0; i < std::size(kFileSignals); ++i) {
      check(sigaction(kFileSignals[i], nullptr, &old_[i]), "sigaction");
      if (old_[i].sa_handler == SIG_IGN) continue;
      check(sigaction(kFileSignals[i], &handler, nullptr), "sigaction");
      installed_[i] = true;
    }
  }

  // Blocks the signals again, forgets the file and puts the caller's
  // dispositions and mask back: a signal that came meanwhile then ends the
  // process as it would have, the file being gone by now.
  ~FileSignals() {
    Ostrel::Util::ErrnoGuard keep;
    ::sigprocmask(SIG_BLOCK, &set_, nullptr);
    g_file_watched = 0;
    for (std::size_t i = 0; i < std::size(kFileSignals); ++i)
      if (installed_[i]) ::sigaction(kFileSignals[i], &old_[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  FileSignals(const FileSignals&) = delete;
  FileSignals& operator=(const FileSignals&) = delete;

  // While still blocked: the path the handler removes.
  void watch(const std::string& path) noexcept {
    if (path.size() >= sizeof g_file_path) return;  // no such file can have been made
    std::memcpy(g_file_path, path.c_str(), path.size() + 1);
    g_file_owner = ::getpid();
    g_file_watched = 1;
  }

  void unblock() { check(sigprocmask(SIG_SETMASK, &old_mask_, nullptr), "sigprocmask"); }

 private:
  static void check(int rc, const char* call) {
    if (rc != 0) Ostrel::Util::throw_syserr(call, "", errno);
  }

  sigset_t set_{};
  sigset_t old_mask_{};
  struct sigaction old_[std::size(kFileSignals)]{};
  bool installed_[std::size(kFileSignals)] = {};
};

// The signal state while the editor runs, put back on every way out.
// Interrupt and quit are ignored (they are meant for the editor, which shares
// the terminal). Hang-up and termination are blocked so that they can be
// waited for together with SIGCHLD, unless the caller ignored or blocked
// them already, in which case they would not have ended the command either.
class EditorSignals {
 public:
  EditorSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);

    check(sigprocmask(SIG_SETMASK, nullptr, &old_mask_), "sigprocmask");
    check(sigaction(SIGINT, &ignore, &old_int_), "sigaction");
    check(sigaction(SIGQUIT, &ignore, &old_quit_), "sigaction");
    // An inherited SIGCHLD of SIG_IGN would reap the editor behind our back.
    check(sigaction(SIGCHLD, &deflt, &old_chld_), "sigaction");

    sigemptyset(&wait_set_);
    sigaddset(&wait_set_, SIGCHLD);
    for (int sig : {SIGHUP, SIGTERM}) {
      struct sigaction current {};
      check(sigaction(sig, nullptr, &current), "sigaction");
      if (current.sa_handler != SIG_IGN && !sigismember(&old_mask_, sig)) sigaddset(&wait_set_, sig);
    }
    check(sigprocmask(SIG_BLOCK, &wait_set_, nullptr), "sigprocmask");
  }

  ~EditorSignals() {
    Ostrel::Util::ErrnoGuard keep;
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
  }

  EditorSignals(const EditorSignals&) = delete;
  EditorSignals& operator=(const EditorSignals&) = delete;

  // In the child before exec: the editor starts with the caller's state.
  void restore_in_child() const noexcept {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  const sigset_t& wait_set() const noexcept { return wait_set_; }

  // A hang-up or termination signal that is pending now, taken off the
  // queue; 0 when there is none.
  int take_pending_fatal() const noexcept {
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int sig : {SIGHUP, SIGTERM})
      if (sigismember(&wait_set_, sig)) sigaddset(&fatal, sig);
    const struct timespec now {};
    Ostrel::Util::ErrnoGuard keep;  // the editor message reports errno as the editor left it
    const int sig = ::sigtimedwait(&fatal, nullptr, &now);
    return sig > 0 ? sig : 0;
  }

 private:
  static void check(int rc, const char* call) {
    if (rc != 0) Ostrel::Util::throw_syserr(call, "", errno);
  }

  sigset_t old_mask_{};
  sigset_t wait_set_{};
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
  struct sigaction old_chld_ {};
};

struct EditorRun {
  int wait_status = -1;  // -1: the editor could not be started
  int err = 0;           // errno after the editor ended (why it did not start)
  bool started = false;  // the exec succeeded: wait_status says how it ended
  int fatal_signal = 0;  // SIGHUP or SIGTERM received meanwhile, 0 if none
};

// Exit status of a child whose exec failed (the shell's "command not found").
constexpr int EXEC_FAILED_STATUS = 127;
// Exit status of a process ended by a signal, less the signal number (the
// shell's convention).
constexpr int SIGNAL_EXIT_BASE = 128;

// Starts editor with the one argument file in a child that has the caller's
// signal state; the child writes its exec error to exec_wr if exec fails.
// The child's pid, or -1 with errno set.
pid_t spawn_editor(const EditorSignals& signals, const std::string& editor, const std::string& file,
                   const Ostrel::Util::UniqueFd& exec_wr) {
  std::string arg0 = editor;
  std::string arg1 = file;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  signals.restore_in_child();
  ::execv(argv[0], argv);
  int err = errno;
  ssize_t ignored = ::write(exec_wr.get(), &err, sizeof err);
  (void)ignored;
  ::_exit(EXEC_FAILED_STATUS);
}

// The exec error the child reported, 0 when the exec succeeded (the pipe
// closed without a word).
int exec_error(const Ostrel::Util::UniqueFd& exec_rd) {
  int exec_err = 0;
  for (;;) {
    ssize_t n = ::read(exec_rd.get(), &exec_err, sizeof exec_err);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof exec_err)) exec_err = 0;
    return exec_err;
  }
}

// Waits for the editor to end, passing a hang-up or termination signal on
// to it (and noting it in result) meanwhile.
void wait_for_editor(const EditorSignals& signals, pid_t pid, EditorRun& result) {
  for (;;) {
    int sig = ::sigwaitinfo(&signals.wait_set(), nullptr);
    if (sig < 0) {
      if (errno == EINTR) continue;
      // Cannot happen with a valid set; still, never leave the editor
      // running over a file that is about to be removed.
      int status = 0;
      pid_t done;
      while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (done == pid) result.wait_status = status;
      return;
    }
    if (sig == SIGCHLD) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.wait_status = status;
        return;
      }
      if (done < 0 && errno != EINTR) {
        result.err = errno;
        return;
      }
      continue;  // stopped or continued, or a stale SIGCHLD
    }
    // The editor works for this process: ask it to end too, then wait.
    if (result.fatal_signal == 0) result.fatal_signal = sig;
    ::kill(pid, sig);
  }
}

// Runs editor with the one argument file and waits for it, with signals
// set up by the caller.
EditorRun run_editor(const EditorSignals& signals, const std::string& editor, const std::string& file) {
  EditorRun result;

  // The child reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) without a word.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = errno;
    return result;
  }
  Ostrel::Util::UniqueFd exec_rd(fds[0]);
  Ostrel::Util::UniqueFd exec_wr(fds[1]);

  const pid_t pid = spawn_editor(signals, editor, file, exec_wr);
  if (pid < 0) {
    result.err = errno;
    return result;
  }
  exec_wr.reset();
  const int exec_err = exec_error(exec_rd);
  exec_rd.reset();

  wait_for_editor(signals, pid, result);
  // A signal that came after the editor's end must not kill the process
  // with the file still there once the mask is restored.
  if (result.fatal_signal == 0) result.fatal_signal = signals.take_pending_fatal();

  result.started = exec_err == 0 && result.wait_status != -1;
  result.err = exec_err != 0 ? exec_err : (result.err != 0 ? result.err : errno);
  return result;
}

// Ends the process by sig after the file is gone, as the signal would have.
[[noreturn]] void die_by_signal(int sig, Ostrel::TempFile::TempFile& temp, std::ostream& out) {
  temp.cleanup();
  out.flush();
  std::fflush(stdout);
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  ::sigaction(sig, &deflt, nullptr);
  ::raise(sig);  // pending while blocked; delivered by the unblock below
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Not reached: the default action of SIGHUP and SIGTERM ends the process.
  std::_Exit(SIGNAL_EXIT_BASE + sig);
}

std::optional<std::string> home_directory() {
  Ostrel::PwCache::PwEntry entry = Ostrel::PwCache::getpwuid(::geteuid());
  if (entry.empty()) return std::nullopt;
  const auto& home = entry.home_dir();
  if (!home || home->empty()) return std::nullopt;
  return home;
}

namespace TF = Ostrel::TempFile;

// The edit's file: in the default directory, else in the home temporary
// directory. Only the creation failure of the first try is tolerated.
// Nothing when neither place gave one; temp holds the file's owner.
std::optional<TF::Created> create_edit_file(std::optional<TF::TempFile>& temp) {
  std::optional<TF::Created> created;
  try {
    temp.emplace();
    created = temp->file();
  } catch (const Ostrel::Exception::IO::TempCreateError&) {
    // the default directory is unusable; the home one is next
  }
  if (created) return created;
  // Without a known home directory there is no second place to try.
  std::optional<std::string> home = home_directory();
  if (!home) return std::nullopt;
  TF::Options options;
  options.emplace(std::string(TF::OPT_PATH), *home + std::string(TF::HOME_TMP_TAIL));
  temp.emplace(options);
  return temp->file();
}

// The fetched text into the file, byte for byte. A short file would show
// the user a cut crontab and install it on save, so a failed write ends the
// edit (false, the message written) instead of being ignored.
bool write_fetched_text(const Run& run, Ostrel::Util::UniqueFd fd, const std::string& temp_file, std::ostream& out) {
  if (!Ostrel::Util::write_all(fd.get(), run.crontab_text)) {
    int err = errno;
    out << run.program_name << ": " << Ostrel::Util::syserr("write", temp_file, err) << '\n';
    return false;
  }
  if (fd.close() != 0) {
    int err = errno;
    out << run.program_name << ": " << Ostrel::Util::syserr("close", temp_file, err) << '\n';
    return false;
  }
  return true;
}

// One run of the editor over the file. False (the message written) when it
// could not start or did not end well; a hang-up or termination meanwhile
// ends the process once the file is gone.
bool edit_once(const std::string& editor_bin, const std::string& temp_file, TF::TempFile& temp, const std::string& prog,
               std::ostream& out) {
  out.flush();
  std::fflush(stdout);
  EditorRun ran;
  {
    EditorSignals signals;
    ran = run_editor(signals, editor_bin, temp_file);
    // Still blocked here, so a second one cannot cut the cleanup short.
    if (ran.fatal_signal != 0) die_by_signal(ran.fatal_signal, temp, out);
  }
  if (ran.wait_status == 0) return true;
  // An editor that ran tells how it ended; errno would only hold a
  // leftover of the editor search ("No such file or directory") then.
  out << prog << EDITOR_FAILED << editor_bin << ": "
      << (ran.started ? Ostrel::ChildErrorStringifier(ran.wait_status).terse_autopsy() : Ostrel::Util::errtext(ran.err))
      << '\n';
  return false;
}

enum class Retry { Yes, No, EndOfInput };

// Asks until the answer holds a Y or an N; the question cannot be answered
// any more at end of input, so it is never asked forever.
Retry ask_to_retry(std::ostream& out, std::istream& in) {
  std::string answer;
  for (;;) {
    out << RETRY_QUESTION << std::flush;
    if (!std::getline(in, answer)) return Retry::EndOfInput;
    if (contains_any(answer, "yYnN")) break;
    out << RETRY_REMINDER;
  }
  return contains_any(answer, "nN") ? Retry::No : Retry::Yes;
}

}  // namespace

Outcome _get_editor_bin() {
  std::vector<std::string> candidates;
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(var);
    if (value && *value) candidates.emplace_back(value);
  }
  for (std::string_view name : FIXED_EDITORS) candidates.emplace_back(name);

  for (const std::string& name : candidates) {
    if (name.find('/') != std::string::npos) continue;  // only bare names: no way out of the search path
    if (std::optional<std::string> path = Ostrel::FindBin::findbin(name)) return {true, *path};
  }
  return {false, std::string(NO_EDITOR)};
}

int _edit_crontab(const Run& run, std::ostream& out, std::istream& in) {
  const std::string& prog = run.program_name;

  // Declared before the file's owner, so destroyed after the file is gone.
  FileSignals signals;
  std::optional<TF::TempFile> temp;
  std::optional<TF::Created> created = create_edit_file(temp);
  if (created) signals.watch(created->path);
  signals.unblock();
  if (!created) {
    out << NO_TEMP_FILE;
    return 1;
  }
  const std::string temp_file = created->path;
  if (!write_fetched_text(run, std::move(created->fd), temp_file, out)) return 1;

  Outcome editor = _get_editor_bin();
  if (!editor.ok) {
    out << prog << ": " << editor.text << '\n';
    return 1;
  }
  const std::string& editor_bin = editor.text;

  // Edit, load, install; after a refusal, ask whether to edit again.
  for (;;) {
    if (!edit_once(editor_bin, temp_file, *temp, prog, out)) return 1;

    // Read back by path: an editor may have replaced the file by another.
    errno = 0;
    std::optional<std::string> text = Ostrel::LoadFile::loadfile(temp_file);
    if (!text) {
      int err = errno;
      out << prog << READ_FAILED << temp_file << ": " << Ostrel::Util::errtext(err) << ".\n";
      return 1;
    }

    if (*text == run.crontab_text) {
      out << prog << NO_CHANGES;
      return 0;
    }

    Outcome installed = _install_new_crontab(run, *text);
    out << installed.text << '\n';
    if (installed.ok) return 0;

    switch (ask_to_retry(out, in)) {
      case Retry::Yes: continue;
      case Retry::No: return 0;
      case Retry::EndOfInput: out << '\n' << prog << END_OF_INPUT; return 1;
    }
  }
}

}  // namespace crontab
