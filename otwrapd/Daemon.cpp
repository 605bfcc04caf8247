/*
 * Parses the command line, then serves, lists a user's kept crontab texts or installs one of them
 * again. Serving first checks the system crontab, the spool and the state directory, so a bad
 * setup ends with status 1 before the listener is opened. Restoring reads the chosen text under
 * the history lock, lets that go, takes the per-user lock and runs the system crontab in a forked
 * child while the parent stays root. The parent then raises the change count and keeps the
 * replaced text before it releases the user's lock.
 */
#include "otwrapd/Daemon.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "Ostrel/Logger.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Install.hpp"
#include "otwrapd/Listen.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Server.hpp"
#include "otwrapd/Spool.hpp"
#include "otwrapd/SystemCrontab.hpp"

namespace otwrapd {

using Ostrel::Util::syserr;

namespace {

// Room above the larger of max_text and the restored text when the spool is read: 1000 and 3000
// bytes give a limit of 3000 + 65536 = 68536.
constexpr std::size_t SPOOL_SLACK = 65536;

std::string checked_program(const Options& o) {
  std::optional<std::string> program = o.crontab ? o.crontab : default_system_crontab();
  if (!program) throw StartError("no system crontab: /usr/bin/crontab is missing or not executable (give --crontab)");
  if (std::optional<std::string> why = refuse_program(*program)) throw StartError(*why);
  return *program;
}

void check_spool(const std::string& spool) {
  struct stat st;
  if (::stat(spool.c_str(), &st) != 0) throw StartError("the spool directory " + syserr("stat", spool, errno));
  if (!S_ISDIR(st.st_mode)) throw StartError("the spool " + spool + " is not a directory");
}

// Only a directory made here gets its mode set; one that exists is left as it is and must pass the
// check below, so 0755 is accepted and 0775 refused (0775 & 022 is 020).
void make_state_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits from the mkdir mode; chmod sets exactly 0700.
    if (::chmod(dir.c_str(), 0700) != 0) throw StartError(syserr("chmod", dir, errno));
  } else if (errno != EEXIST) {
    throw StartError("the state directory " + syserr("mkdir", dir, errno));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) throw StartError(syserr("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    throw StartError("the state directory " + dir + " is not a directory that only root can write");
}

}  // namespace

int run_daemon(const Options& o) {
  Ostrel::logger().set_sink(std::make_shared<JournalSink>());
  Ostrel::Logger::ENABLE_BACKTRACE = false;
  try {
    if (::geteuid() != 0) throw StartError("otwrapd must run as root");
    Settings s{o, checked_program(o)};
    check_spool(o.spool);
    make_state_dir(o.state_dir);
    Notifier notifier;
    std::optional<Listener> l = activated_listener();
    if (!l) l = bind_listener(o.socket);
    return serve(s, std::move(*l), notifier);
  } catch (const std::exception& e) {
    log(Priority::Error, std::string("otwrapd: ") + e.what());
    return 1;
  }
}

int run_history(const Options& o, std::ostream& out, std::ostream& err) {
  try {
    if (!usable_user_name(o.user)) throw std::runtime_error("no history for " + o.user);
    // Held until the function returns, so no holder of this lock can prune a file between the
    // listing and its read. Without a history directory the list is empty and the status 0.
    const Ostrel::Util::UniqueFd lock =
        lock_history_to_read(o.state_dir, o.user, static_cast<int>(o.timeout_seconds) * 1000);
    for (const Generation& g : generations(o.state_dir, o.user)) {
      const std::optional<std::string> text = generation_text(o.state_dir, o.user, g.number);
      if (text) out << history_line(g, *text) << '\n';
    }
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    err << "otwrapd: " << e.what() << '\n';
    return 1;
  }
}

int run_restore(const Options& o, std::ostream& out, std::ostream& err) {
  try {
    if (::geteuid() != 0) throw std::runtime_error("restore must run as root");
    const std::string program = checked_program(o);
    const std::optional<Account> account = account_named(o.user);
    if (!account) throw std::runtime_error(o.user + " has no password entry");
    if (account->uid == 0) throw std::runtime_error("root's crontab is not kept in the history");
    if (!usable_user_name(o.user)) throw std::runtime_error("no kept crontab of " + o.user);
    Ostrel::Util::UniqueFd reading =
        lock_history_to_read(o.state_dir, o.user, static_cast<int>(o.timeout_seconds) * 1000);
    const std::vector<Generation> have = generations(o.state_dir, o.user);
    if (have.empty()) throw std::runtime_error("no kept crontab of " + o.user);
    // The list is sorted by number, so without GENERATION the newest is taken: 5 out of 3, 4, 5.
    const unsigned long long number = o.generation.value_or(have.back().number);
    const std::optional<std::string> text = generation_text(o.state_dir, o.user, number);
    if (!text) throw std::runtime_error(o.user + " has no generation " + std::to_string(number));
    // Must go before lock_user: a keeper takes the history lock while the user's lock is held, so
    // waiting in the opposite order could block both until a timeout. The later lock_history opens
    // the directory anew, and its flock would conflict with this one even within one process.
    reading.reset();

    make_state_dir(o.state_dir);
    Ostrel::Util::UniqueFd lock = lock_user(user_dir(o.state_dir, o.user), static_cast<int>(o.timeout_seconds) * 1000);
    if (!lock) throw std::runtime_error("the crontab of " + o.user + " is busy with another request");
    const std::size_t limit = std::max(o.max_text, text->size()) + SPOOL_SLACK;
    const std::optional<std::string> before = current_text(o.spool, o.user, account->uid, limit);

    // The system crontab runs as the user, in a process that became the user
    // for good; its words come back through a pipe.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(syserr("pipe2", "", errno));
    Ostrel::Util::UniqueFd words_r(p[0]), words_w(p[1]);
    out.flush();
    err.flush();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(syserr("fork", "", errno));
    if (pid == 0) {
      words_r.reset();
      int code = 2;
      std::string words;
      try {
        // Only the child gives up root; the parent still needs it to raise the count and write the
        // history.
        become(*account);
        InstallOutcome r = install_text(program, o.user, *text, static_cast<int>(o.timeout_seconds) * 1000);
        using Kind = InstallOutcome::Kind;
        code = r.kind == Kind::Installed || r.kind == Kind::Removed ? 0 : 1;
        words = r.kind == Kind::TimedOut ? "the system crontab ran past the timeout and was killed"
                : r.kind == Kind::Killed
                    ? "the system crontab was killed by signal " + std::to_string(WTERMSIG(r.wait_status))
                    : r.words;
      } catch (const std::exception& e) {
        words = e.what();
      }
      (void)Ostrel::Util::write_all(words_w.get(), words);
      ::_exit(code);
    }
    // While the parent held a write end itself, read would never report the end and the loop below
    // would hang.
    words_w.reset();
    std::string words;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(words_r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past the cap the loop still reads but drops the bytes, since a child blocked on a full
      // pipe would not exit. The last append can start at 65535, so words holds at most 65535 +
      // 4096 = 69631 bytes.
      if (words.size() < 65536) words.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 1)) (void)remove_leftovers(o.spool, account->uid);
    // Raised whether or not the run succeeded, and before the spool is read again, which may
    // throw, so that a process that opened the spool file earlier can tell under the lock that it
    // may be stale.
    count_change(user_dir(o.state_dir, o.user));
    const std::optional<std::string> now = current_text(o.spool, o.user, account->uid, limit);
    // The texts decide, not the exit status: the old text is kept when a failed run still changed
    // the spool, and restoring the text already installed adds no generation.
    if (before && now != before) {
      const std::string dir = user_dir(o.state_dir, o.user);
      Ostrel::Util::UniqueFd history = lock_history(dir, static_cast<int>(o.timeout_seconds) * 1000);
      if (!history) throw std::runtime_error("the history of " + o.user + " is busy");
      keep_generation(o.state_dir, o.user, *before, o.history);
    }
    lock.reset();
    if (!ok) {
      err << words << (words.empty() || words.back() == '\n' ? "" : "\n");
      return 1;
    }
    out << "restored generation " << number << " of " << o.user << '\n';
    return 0;
  } catch (const std::exception& e) {
    err << "otwrapd: " << e.what() << '\n';
    return 1;
  }
}

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err) {
  ParseResult r = parse_options(args);
  if (!r.options) {
    err << "otwrapd: " << r.error << '\n' << usage();
    return 2;
  }
  // A reference into r, which therefore has to live until the subcommand returns.
  const Options& o = *r.options;
  switch (o.mode) {
    case Mode::Help: out << usage(); return 0;
    case Mode::Version: out << VERSION_TEXT << '\n'; return 0;
    case Mode::History: return run_history(o, out, err);
    case Mode::Restore: return run_restore(o, out, err);
    case Mode::Serve: break;
  }
  out.flush();
  err.flush();
  return run_daemon(o);
}

}  // namespace otwrapd
