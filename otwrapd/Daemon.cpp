/*
 * Parses the arguments and goes on to serve, list a user's history, restore a kept text, or print
 * help or the version. Helpers report trouble by throwing, and run_daemon, run_history and
 * run_restore each catch it at their end, write one message and return 1; arguments that do not
 * parse give 2. Serving and restoring build their Settings through the same checks. Restoring
 * reads the kept text under the history lock, drops that lock, and only then takes the user's lock
 * for the run of the system crontab.
 */
#include "otwrapd/Daemon.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Ostrel/Logger.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Install.hpp"
#include "otwrapd/Listen.hpp"
#include "otwrapd/Listener.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Process.hpp"
#include "otwrapd/Run.hpp"
#include "otwrapd/Spool.hpp"
#include "otwrapd/SystemCrontab.hpp"

namespace otwrapd {

namespace Protocol = Ostrel::Wrap::Protocol;
using Ostrel::Util::syserr;

namespace {

// A program given in the options wins over the default, and both go through refuse_program, so the
// default gets no exemption.
std::string checked_program(const Options& o) {
  std::optional<std::string> program = o.crontab ? o.crontab : default_system_crontab();
  if (!program) throw StartError("no system crontab: /usr/bin/crontab is missing or not executable (give --crontab)");
  if (std::optional<std::string> why = refuse_program(*program)) throw StartError(*why);
  return *program;
}

// The checked program, its kind (given, or asked of it) and its spool.
Settings checked_settings(const Options& o) {
  Settings s{o, checked_program(o)};
  // A kind given in the options skips detection, which may take up to the whole timeout (in ms
  // here: 30 s is passed as 30000).
  if (o.kind) {
    s.kind = *o.kind;
  } else {
    const Detection d = detect_kind(s.program, static_cast<int>(o.timeout_seconds) * 1000);
    if (!d.kind) throw StartError(d.why);
    s.kind = *d.kind;
  }
  // Must come after the kind is settled, since the default spool is looked up from it.
  s.spool = o.spool ? *o.spool : std::string(rules_of(s.kind).spool);
  return s;
}

void check_spool(const std::string& spool) {
  // stat follows links, so a symbolic link to a directory is accepted as the spool.
  struct stat st;
  if (::stat(spool.c_str(), &st) != 0) throw StartError("the spool directory " + syserr("stat", spool, errno));
  if (!S_ISDIR(st.st_mode)) throw StartError("the spool " + spool + " is not a directory");
}

// The state directory, created when missing, with every directory above
// it root's alone (or a sticky one of root's above an entry of root's).
Dir checked_state_dir(const std::string& path) {
  // Optional so that it can be filled inside the try, where whatever open_state_dir throws becomes
  // a StartError.
  std::optional<Dir> dir;
  try {
    dir = open_state_dir(path);
  } catch (const std::exception& e) {
    throw StartError(e.what());
  }
  // The result is either a bare path, which gets the words about who can write it added, or text
  // with ": " in it, which is taken as a finished explanation and used unchanged.
  if (std::optional<std::string> bad = writable_by_others(path))
    throw StartError("refusing the state directory " + path + ": " +
                     (bad->find(": ") != std::string::npos ? *bad : *bad + " is writable by a user other than root"));
  return std::move(*dir);
}

}  // namespace

int run_daemon(const Options& o) {
  Ostrel::logger().set_sink(std::make_shared<JournalSink>());
  Ostrel::Logger::ENABLE_BACKTRACE = false;
  try {
    if (::geteuid() != 0) throw StartError("otwrapd must run as root");
    const Settings s = checked_settings(o);
    check_spool(s.spool);
    // Only the raw descriptor goes to serve, so this object keeps ownership and has to live until
    // serve returns.
    const Dir state = checked_state_dir(o.state_dir);
    Notifier notifier;
    std::optional<Listener> l = activated_listener();
    // The socket path in the options is bound only when no activated listener was found.
    if (!l) l = bind_listener(o.socket);
    return serve(s, std::move(*l), notifier, state.fd.get());
  } catch (const std::exception& e) {
    log(Priority::Error, std::string("otwrapd: ") + e.what());
    return 1;
  }
}

namespace {

// The user's history directory for reading, or nothing when there is none;
// wait_ms for a generation still being written (its history lock).
struct History {
  Dir dir;
  // Held as long as the struct lives; closing it gives the history lock back. It is valid in a
  // History that history_to_read returns, because a lock that stayed busy throws there.
  Ostrel::Util::UniqueFd lock;
};
std::optional<History> history_to_read(const Options& o) {
  const int wait_ms = static_cast<int>(o.timeout_seconds) * 1000;
  // false: looking at the history must not create the state directory. A missing state or user
  // directory means no history, which callers can tell from a busy one because that throws.
  std::optional<Dir> state = open_state_dir(o.state_dir, false);
  std::optional<Dir> user = state ? existing_user_dir(*state, o.user) : std::nullopt;
  if (!user) return std::nullopt;
  Ostrel::Util::UniqueFd lock = lock_history(*user, wait_ms);
  if (!lock) throw std::runtime_error("the history of " + o.user + " is busy");
  return History{std::move(*user), std::move(lock)};
}

}  // namespace

int run_history(const Options& o, std::ostream& out, std::ostream& err) {
  try {
    // Without this check an unusable name would look like a user with no history: no output and
    // status 0.
    if (!usable_user_name(o.user)) throw std::runtime_error("no history for " + o.user);
    if (const std::optional<History> h = history_to_read(o)) {
      for (const Generation& g : generations(h->dir)) {
        const std::optional<std::string> text = generation_text(h->dir, g.number);
        // A generation whose file is gone or is no regular file has no text and is left out of the
        // list.
        if (text) out << history_line(g, *text) << '\n';
      }
    }
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    err << "otwrapd: " << e.what() << '\n';
    return 1;
  }
}

namespace {

// The system crontab run as the account, in a process that became the
// account for good; the outcome comes back through a pipe.
RunResult run_as(const Settings& s, const Account& account, const std::string& text, int timeout_ms) {
  // The child holds itself to timeout_ms and the parent waits one second longer (31000 ms for
  // 30000), so that the child's own report of a timeout can still arrive before the parent gives
  // up.
  const std::optional<ChildReport> report = run_in_child(
      [&] {
        // Done in the child only, so this process stays root for the locks and the history step
        // that follow.
        become(account);
        InstallOutcome o = install_text(s.kind, s.program, account.name, text, timeout_ms);
        // Packs the outcome as kind, wait status and words; the parent unpacks first, second and
        // text in that same order of meaning, so both ends must change together.
        return ChildReport{static_cast<int>(o.kind), o.wait_status, std::move(o.words)};
      },
      CRONTAB_OUTPUT_LIMIT, timeout_ms + 1000);
  RunResult r;
  if (report)
    r.outcome = InstallOutcome{static_cast<InstallOutcome::Kind>(report->first), report->text, report->second};
  else
    r.failure = "the run of the system crontab as " + account.name + " ended before it was done";
  return r;
}

}  // namespace

int run_restore(const Options& o, std::ostream& out, std::ostream& err) {
  try {
    if (::geteuid() != 0) throw std::runtime_error("restore must run as root");
    const Settings s = checked_settings(o);
    const std::optional<Account> account = account_named(o.user);
    if (!account) throw std::runtime_error(o.user + " has no password entry");
    if (account->uid == 0) throw std::runtime_error("root's crontab is not kept in the history");
    if (!usable_user_name(o.user)) throw std::runtime_error("no kept crontab of " + o.user);
    const int timeout_ms = static_cast<int>(o.timeout_seconds) * 1000;
    std::optional<History> reading = history_to_read(o);
    // An empty list stands both for no history directory and for one without generations. Past the
    // next check reading is therefore set and may be dereferenced.
    const std::vector<Generation> have = reading ? generations(reading->dir) : std::vector<Generation>{};
    if (have.empty()) throw std::runtime_error("no kept crontab of " + o.user);
    // generations sorts by number, so back() is the newest one and the default.
    const unsigned long long number = o.generation.value_or(have.back().number);
    const std::optional<std::string> text = generation_text(reading->dir, number);
    if (!text) throw std::runtime_error(o.user + " has no generation " + std::to_string(number));
    // Gives the history lock back before the wait for the user's lock, so the two are not held
    // together here; the text is already in memory.
    reading.reset();

    const Dir state = checked_state_dir(o.state_dir);
    const Dir dir = user_dir(state, o.user);
    Ostrel::Util::UniqueFd lock = lock_user(dir, timeout_ms);
    if (!lock) throw std::runtime_error("the crontab of " + o.user + " is busy with another request");
    // Flushed before a child is forked, so that it inherits no buffered output that it could write
    // a second time.
    out.flush();
    err.flush();
    // The same run and history step as a request's, under the same lock.
    RunResult result;
    // The lambda leaves the full outcome in result for the answer below and tells the history step
    // only whether the run was stopped.
    HistoryStep history = run_with_history(s, *account, dir, [&] {
      result = run_as(s, *account, *text, timeout_ms);
      return stopped(result);
    });
    // The user's lock is released before the replaced text is kept, so other requests for this
    // crontab need not wait for the history to be written.
    lock.reset();
    history.keep();
    for (const Note& n : history.notes()) log(n.priority, n.text);
    const RunAnswer a = answer_of(result, o.user, o.timeout_seconds);
    // Removed counts as success too: the run was done, though it left no crontab installed.
    if (a.outcome == Outcome::Installed || a.outcome == Outcome::Removed) {
      out << "restored generation " << number << " of " << o.user << '\n';
      return 0;
    }
    // The program's own words, whether it refused the text or could not
    // write its spool.
    if (result.outcome && (a.outcome == Outcome::Refused || a.outcome == Outcome::Denied ||
                           result.outcome->kind == InstallOutcome::Kind::Failed)) {
      // Passed on as they are, with a newline added only when there are words and they lack one;
      // empty words print nothing.
      const std::string& words = result.outcome->words;
      err << words << (words.empty() || words.back() == '\n' ? "" : "\n");
      return 1;
    }
    throw std::runtime_error(Protocol::text_of(a.record.if_contains(Protocol::KEY_STATUSMSG)));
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
  const Options& o = *r.options;
  switch (o.mode) {
    case Mode::Help: out << usage(); return 0;
    case Mode::Version: out << VERSION_TEXT << '\n'; return 0;
    case Mode::History: return run_history(o, out, err);
    case Mode::Restore: return run_restore(o, out, err);
    case Mode::Serve: break;
  }
  // Nothing may be left in the buffers when the daemon starts to fork.
  out.flush();
  err.flush();
  return run_daemon(o);
}

}  // namespace otwrapd
