#include "otwrapd/Connection.hpp"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/AllowDeny.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Install.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Spool.hpp"

namespace json = boost::json;
namespace Protocol = Ostrel::Wrap::Protocol;

namespace otwrapd {

using Ostrel::Util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// The request on the wire may be this much larger than the largest text:
// room for the record's other members and the escaping of the text.
constexpr std::size_t WIRE_SLACK = 65536;
// The longest message text K and U send each other.
constexpr std::size_t MAX_NOTE = 1024;
// Mappings larger than this are not warmed up, nor writable ones beyond
// this much in all.
constexpr unsigned long long MAX_WARM = 8ull << 20;
// Heap a serving process makes ready before its connection.
constexpr std::size_t WARM_HEAP = 512 << 10;

// The caller, as U tells K while still root (then the user name).
struct Identity {
  uid_t uid;
  gid_t gid;
  std::int64_t accepted_ns;  // steady_clock
  // What U opened as root: the change count then, and whether the caller
  // had a crontab (its file passed along with this).
  std::uint64_t count;
  bool prepared;
  bool has_spool;
};

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
int ms_until(Clock::time_point t) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// ---- The socket pair between U and K.

bool send_message(int fd, char kind, std::string_view note = {}, int pass_fd = -1) {
  std::string bytes(1, kind);
  bytes += note.substr(0, MAX_NOTE);
  if (pass_fd >= 0) return Ostrel::FDPass::send(fd, pass_fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(bytes.size());
  }
}

struct Message {
  char kind = 0;  // 0: the other side is gone, or the deadline passed
  std::string note{};
  UniqueFd fd{};
};

// One message (a SOCK_SEQPACKET pair keeps each whole), by deadline.
Message receive_message(int fd, Clock::time_point deadline) {
  Message m;
  if (fd < 0) return m;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return m;
    char buf[1 + MAX_NOTE];
    std::vector<UniqueFd> fds;
    const ssize_t got = Ostrel::FDPass::receive(fd, buf, sizeof buf, fds, 4, MSG_DONTWAIT);
    if (got < 0 && errno == EAGAIN) continue;
    if (!fds.empty()) m.fd = std::move(fds.front());  // the others close here
    if (got <= 0) return Message{};
    m.kind = buf[0];
    m.note.assign(buf + 1, static_cast<std::size_t>(got) - 1);
    return m;
  }
}

// ---- Answers.

std::size_t answer(int conn, const json::object& record, Clock::time_point deadline) {
  return write_answer(conn, Protocol::encode_answer(record), deadline);
}

// Reads what the client still sends and drops it, until it half-closes or
// the deadline: a connection closed with unread bytes would make the client's
// read of the answer end in a reset instead of the end of the answer.
void drain(int conn, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    struct pollfd p = {conn, POLLIN, 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t got = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
  }
}

// A refusal decided before any byte is read (uid 0, no password entry): the
// answer, then the rest of the connection held as nobody, never as root.
[[noreturn]] void refuse_unread(int conn, int ticket, RequestLog log, const std::string& why, std::string_view outcome,
                                Clock::time_point accepted, unsigned timeout) {
  const Clock::time_point deadline = accepted + std::chrono::seconds(timeout);
  log.outcome = outcome;
  log.bytes_out = answer(conn, Protocol::failure_record(why), deadline);
  (void)::shutdown(conn, SHUT_WR);
  log.milliseconds = ms_since(accepted);
  log_request(Priority::Notice, log);
  try {
    become_nobody();
    drain(conn, deadline);
  } catch (const std::exception&) {
  }
  // Answered: the listener logs a ticket given back without this byte.
  (void)!::write(ticket, "D", 1);
  ::_exit(0);
}

void set_child_signals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  // Stopping the daemon must not cut a request short: the listener waits for
  // every connection it accepted.
  ::sigaction(SIGTERM, &ign, nullptr);
  ::sigaction(SIGINT, &ign, nullptr);
  ::sigaction(SIGHUP, &ign, nullptr);
  ::sigaction(SIGPIPE, &ign, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What U holds: the per-user lock file, opened as root before the drop and
// locked by U itself once the request is read (so a client that never
// sends holds nothing), and the spool file, opened as root before the drop
// too. Both were taken without the lock; once U holds it, an unchanged
// change count says the spool file is still the current one (the usual
// case, which then needs no exchange with K at all).
struct Held {
  UniqueFd lock{};                  // U's flock is released when it is closed
  std::optional<UniqueFd> spool{};  // the caller's crontab file; nothing: none
  std::uint64_t count = 0;          // the change count when it was opened
  bool prepared = false;            // spool and count were taken
};

// ---- U: the caller's side.

struct Worker {
  const Settings& s;
  const Account& account;
  bool allowed;
  int conn;
  UniqueFd ctl;  // K; invalid until asked for, when ask is valid
  UniqueFd ask;  // the forker that forked this process, for a K
  Clock::time_point accepted;
  Held held;
  RequestLog log;
  bool told = false;  // K was forked ahead and told what was opened as root
  bool asked = false;

  // When this process was forked without a K, one is asked for once it is
  // needed (a save, or a fetch whose file changed): most fetches need none.
  // A save's K reads ahead at once the text the run may replace ("s"), while
  // this process takes the lock.
  void ask_keeper(bool save) {
    if (ctl || !ask || asked) return;
    asked = send_message(ask.get(), 'K', save ? "s" : "");
    if (!asked) ask.reset();
  }
  // K's end, once the forker has sent it; -1 when there is none.
  int keeper() {
    ask_keeper(false);
    if (!ctl && ask) {
      Message m = receive_message(ask.get(), reply_deadline());
      if (m.kind == 'K' && m.fd) ctl = std::move(m.fd);
      ask.reset();
    }
    return ctl.get();
  }

  std::chrono::milliseconds timeout() const { return std::chrono::seconds(s.options.timeout_seconds); }
  // K answers at once; a K that does not is given up on by then.
  Clock::time_point reply_deadline() const { return Clock::now() + timeout() + std::chrono::seconds(2); }

  json::object busy() {
    log.outcome = "busy";
    return Protocol::failure_record("the crontab of " + account.name + " is busy with another request; try again");
  }
  json::object trouble(const Message& m) {
    log.outcome = "failed";
    return Protocol::failure_record(m.kind == 'E' ? m.note : "the daemon's privileged side did not answer");
  }

  // Takes the lock, then tells K what it is for ('F' a fetch, 'S' a run):
  // nothing when that worked, else the answer to give.
  std::optional<json::object> acquire(char kind) {
    if (!held.lock) return trouble({});
    if (!take_lock(held.lock.get(), static_cast<int>(timeout().count()))) return busy();
    // A fetch from the file opened before needs no answer from K when the
    // change count says it is still the current one.
    const bool current = held.prepared && change_count(held.lock.get()) == held.count;
    // (The step after the lock, reading the file, is short: K's deadline for
    // the lock covers it.)
    if (current && kind == 'F') return std::nullopt;
    if (kind == 'S') return start_run();
    if (!send_message(keeper(), kind)) return trouble({});
    Message m = receive_message(ctl.get(), reply_deadline());
    if (kind == 'F' && m.kind == 'O' && m.fd)
      held.spool = std::move(m.fd);
    else if (kind == 'F' && m.kind == 'A')
      held.spool.reset();
    else
      return trouble(m);
    return std::nullopt;
  }

  // With the lock held: a run starts once K has the text it may replace.
  // A K forked ahead holds the spool file this process opened as root, at
  // the count then; a K asked for reads the text ahead and says at which
  // count. When that count is the count now, K is not waited for.
  std::optional<json::object> start_run() {
    const std::string now = std::to_string(change_count(held.lock.get()));
    if (told) {
      if (held.prepared && std::to_string(held.count) == now) {
        if (!send_message(ctl.get(), 'S', "p")) return trouble({});
        return std::nullopt;
      }
    } else {
      const Message ahead = receive_message(keeper(), reply_deadline());
      if (ahead.kind != 'H') return trouble(ahead);
      if (!ahead.note.empty() && ahead.note == now) {
        if (!send_message(ctl.get(), 'S', "a")) return trouble({});
        return std::nullopt;
      }
    }
    if (!send_message(ctl.get(), 'S')) return trouble({});
    Message m = receive_message(ctl.get(), reply_deadline());
    if (m.kind != 'G') return trouble(m);
    return std::nullopt;
  }

  // Releases the lock before the answer goes out: an answer that is never
  // read holds nothing.
  void release() {
    if (!held.lock) return;
    held = Held{};
    if (ctl) (void)send_message(ctl.get(), 'R');
  }

  json::object fetch() {
    if (std::optional<json::object> no = acquire('F')) return *no;
    if (!held.spool) {
      log.outcome = "ok";
      return Protocol::crontab_record("no crontab for " + account.name, "");
    }
    std::optional<std::string> file;
    try {
      file = read_bounded(held.spool->get(), s.options.max_text + WIRE_SLACK);
    } catch (const std::exception& e) {
      log.outcome = "failed";
      return Protocol::failure_record(e.what());
    }
    if (!file) {
      log.outcome = "too-large";
      return Protocol::failure_record("the crontab of " + account.name + " is larger than " +
                                      std::to_string(s.options.max_text) + " bytes");
    }
    log.outcome = "ok";
    return Protocol::crontab_record("the crontab of " + account.name, skip_header(*file));
  }

  json::object save(const json::value& data) {
    const json::value* text = data.is_object() ? data.get_object().if_contains(Protocol::KEY_CRONTAB) : nullptr;
    if (!text || !text->is_string()) {
      log.outcome = "bad-request";
      return Protocol::failure_record("a save request needs data {\"crontab\": TEXT}");
    }
    const std::string_view new_text(text->get_string());
    if (new_text.size() > s.options.max_text) {
      log.outcome = "refused";
      return Protocol::refused_install_record(
          "the crontab was not installed",
          "the crontab text is larger than " + std::to_string(s.options.max_text) + " bytes");
    }
    // K reads the text this run may replace, and cleans up if this process
    // dies in it.
    ask_keeper(true);
    if (std::optional<json::object> no = acquire('S')) return *no;

    std::optional<InstallOutcome> o;
    std::string failure;
    try {
      o = install_text(s.program, account.name, new_text, static_cast<int>(timeout().count()));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    using Kind = InstallOutcome::Kind;
    const bool stopped = !o || o->kind == Kind::TimedOut || o->kind == Kind::Killed;
    // The history is kept, and the lock released, before the answer goes out.
    if (!send_message(ctl.get(), stopped ? 'K' : 'D')) return trouble({});
    Message done = receive_message(ctl.get(), reply_deadline());
    if (done.kind != 'G') return trouble(done);

    if (!o) {
      log.outcome = "failed";
      return Protocol::failure_record(failure);
    }
    switch (o->kind) {
      case Kind::Installed:
        log.outcome = "installed";
        return Protocol::installed_record("the crontab of " + account.name + " was installed");
      case Kind::Removed:
        log.outcome = "removed";
        return Protocol::installed_record("the crontab of " + account.name + " was removed");
      case Kind::Denied: log.outcome = "denied"; return Protocol::denied_record(o->words);
      case Kind::Refused:
        log.outcome = "refused";
        return Protocol::refused_install_record("the crontab was not installed", o->words);
      case Kind::TimedOut:
        log.outcome = "timeout";
        return Protocol::failure_record("the system crontab ran past the timeout of " +
                                            std::to_string(s.options.timeout_seconds) + " seconds and was killed",
                                        o->wait_status);
      case Kind::Killed:
        log.outcome = "killed";
        return Protocol::failure_record(
            "the system crontab was killed by signal " + std::to_string(WTERMSIG(o->wait_status)), o->wait_status);
    }
    return trouble({});
  }

  json::object serve() {
    ReadRequest r = read_crontab_request(conn, s.options.max_text, accepted + timeout());
    log.bytes_in = r.bytes_in;
    if (r.failure) {
      log.outcome = r.outcome;
      return *r.failure;
    }
    const bool is_fetch = r.function == ReadRequest::Function::Fetch;
    if (ctl) (void)send_message(ctl.get(), 'Q');
    log.function = is_fetch ? "fetch" : "save";
    if (!allowed) {
      log.outcome = "denied";
      return Protocol::denied_record("You (" + account.name + ") are not allowed to use this program (crontab)");
    }
    return is_fetch ? fetch() : save(r.data);
  }
};

Priority priority_of(std::string_view outcome) {
  if (outcome == "ok" || outcome == "installed" || outcome == "removed") return Priority::Info;
  if (outcome == "refused" || outcome == "denied" || outcome == "busy") return Priority::Notice;
  if (outcome == "failed") return Priority::Error;
  return Priority::Warning;
}

[[noreturn]] void run_worker(const Settings& s, const Account& account, bool allowed, int conn, UniqueFd ticket,
                             UniqueFd ctl, UniqueFd ask, Clock::time_point accepted, Held held) {
  RequestLog log{.uid = account.uid, .user = account.name};
  try {
    become(account);
  } catch (const std::exception& e) {
    // Nothing was read; the connection closes without an answer.
    otwrapd::log(Priority::Error, std::string("cannot become ") + account.name + ": " + e.what());
    ::_exit(3);
  }
  Worker w{s, account, allowed, conn, std::move(ctl), std::move(ask), accepted, std::move(held), log};
  w.told = static_cast<bool>(w.ctl);
  json::object record;
  try {
    record = w.serve();
  } catch (const std::exception& e) {
    w.log.outcome = "failed";
    record = Protocol::failure_record(e.what());
  }
  w.release();
  w.log.bytes_out = answer(conn, record, Clock::now() + w.timeout());
  // The ticket first: by the time the client has seen the end of the answer
  // and comes again, this request no longer counts as in service. A byte
  // says so at once: the process that forked this one may still hold a copy
  // of the ticket for a moment. The end of the answer is not left to this
  // process's exit, which tears its memory down first.
  if (::write(ticket.get(), "D", 1) != 1) {
    // Given back with the close below all the same.
  }
  ticket.reset();
  (void)::shutdown(conn, SHUT_RDWR);
  w.log.milliseconds = ms_since(accepted);
  log_request(priority_of(w.log.outcome), w.log);
  if (w.ctl) (void)send_message(w.ctl.get(), 'Z');
  ::_exit(0);
}

// ---- K: the privileged side.

struct Privileged {
  const Settings& s;
  const Account& account;
  std::string dir;  // the user's history directory, holding .lock
  pid_t worker = -1;
  int ctl = -1;
  std::optional<std::string> before{};  // the text an install would replace
  bool before_known = false;
  bool running = false;  // U said a system crontab run starts
  // The text read ahead, once U has read a save, and the change count then:
  // still the one a run replaces when the count has not moved by its start.
  std::optional<std::string> ahead{};
  std::optional<std::uint64_t> ahead_count{};
  // From U while it was still root (a K forked ahead): the spool file it
  // opened then (nothing: no crontab) and the change count then. The file
  // keeps the text it had: the system crontab replaces a crontab by
  // renaming a new file over it.
  std::optional<UniqueFd> opened{};
  std::optional<std::uint64_t> opened_count{};
  UniqueFd counter{};  // the lock file, for its change count
  // Once a run has replaced the text: the replaced one, kept as a generation
  // after the answer is out, under the history lock held from before U
  // releases the request's lock.
  std::optional<std::string> to_keep{};
  UniqueFd history{};

  std::string spool() const { return s.options.spool; }
  std::size_t limit() const { return s.options.max_text + WIRE_SLACK; }

  void on_fetch() {
    try {
      std::optional<UniqueFd> fd = open_crontab(spool(), account.name, account.uid);
      // The descriptor holds the file as it is now: the system crontab only
      // ever replaces a crontab by renaming a new file over it.
      if (fd)
        send_message(ctl, 'O', {}, fd->get());
      else
        send_message(ctl, 'A');
    } catch (const std::exception& e) {
      send_message(ctl, 'E', e.what());
    }
  }

  // A K asked for by a save, as it starts (while U takes the lock): the text
  // the run would replace, read ahead so that the run need not wait for it;
  // U is told the change count it was read at ('H', empty when it failed).
  void read_ahead() {
    try {
      counter = open_user_lock(dir);
      const std::uint64_t count = change_count(counter.get());
      ahead = current_text(spool(), account.name, account.uid, limit());
      ahead_count = count;
    } catch (const std::exception&) {
      ahead_count.reset();  // read when the run starts
    }
    send_message(ctl, 'H', ahead_count ? std::to_string(*ahead_count) : std::string());
  }

  // 'S': U holds the lock and a run starts once K has, itself, the text the
  // run may replace. With "p" (prepared) U found the count it read as root
  // still current, and with "a" (ahead) the count of K's read-ahead: in
  // both U did not wait, the run may have begun, and the spool is not read
  // now; K checks the count itself, and without a text it finds current no
  // generation is kept. The history lock is taken now, while the run goes
  // on, rather than after it, on the way to the answer.
  void on_run(std::string_view how) {
    running = true;
    const bool started = how == "p" || how == "a";
    try {
      const bool counted = static_cast<bool>(counter);
      const std::uint64_t now = counted ? change_count(counter.get()) : 0;
      if (how == "p" && counted && opened_count && now == *opened_count) {
        before = opened && *opened ? text_of(opened->get()) : std::nullopt;
        before_known = true;
      } else if (how == "a" && counted && ahead_count && now == *ahead_count) {
        before = std::move(ahead);
        before_known = true;
      } else if (!started) {
        before = current_text(spool(), account.name, account.uid, limit());
        before_known = true;
      } else {
        log(Priority::Error, "history of " + account.name + ": the replaced text was not read ahead; not kept");
      }
      opened.reset();
      if (before_known) take_history();
      if (!started) send_message(ctl, 'G');
    } catch (const std::exception& e) {
      if (started) {
        log(Priority::Error, "history of " + account.name + ": " + e.what());
        return;
      }
      running = false;
      send_message(ctl, 'E', e.what());
    }
  }

  std::optional<std::string> text_of(int fd) const {
    std::optional<std::string> file = read_bounded(fd, limit());
    if (!file)
      throw std::runtime_error("the crontab file of " + account.name + " is larger than " + std::to_string(limit()) +
                               " bytes");
    return std::string(skip_header(*file));
  }

  void take_history() {
    if (history || s.options.history == 0) return;
    history = lock_history(dir, static_cast<int>(s.options.timeout_seconds) * 1000);
    if (!history) throw std::runtime_error("the history stayed busy; generation not kept");
  }

  // After a system crontab run ended, or was stopped (by U at the timeout,
  // or because U is gone in it: then U's process group, which holds the
  // system crontab, is ended here first), before U may release its lock:
  // raises the change count, and decides whether the run replaced the text
  // (a refused one did not), under the history lock taken as it started.
  void after_run(bool stopped, bool worker_gone = false) {
    if (!running) return;
    running = false;
    if (worker_gone) (void)::kill(-worker, SIGKILL);
    try {
      count_change(dir);
    } catch (const std::exception& e) {
      log(Priority::Error, "change count of " + account.name + ": " + e.what());
    }
    if (stopped) {
      if (std::size_t n = remove_leftovers(spool(), account.uid))
        log(Priority::Warning, "removed " + std::to_string(n) + " unfinished crontab file(s) of " + account.name);
    }
    try {
      if (before_known && before && s.options.history > 0) {
        take_history();
        if (current_text(spool(), account.name, account.uid, limit()) != before) to_keep = std::move(before);
      }
    } catch (const std::exception& e) {
      log(Priority::Error, "history of " + account.name + ": " + e.what());
    }
    if (!to_keep) history.reset();
  }

  // After U has released its lock: the replaced text becomes a generation
  // (written and synced off the answer's way).
  void keep_replaced() {
    if (!to_keep) return;
    try {
      keep_generation(s.options.state_dir, account.name, *to_keep, s.options.history);
    } catch (const std::exception& e) {
      log(Priority::Error, "history of " + account.name + ": " + e.what());
    }
    to_keep.reset();
    history.reset();
  }

  // Serves U's messages until it ends; true when it said it finished.
  //
  // Each step of U has a deadline K holds it to, so that a caller who stops
  // U (it runs as the caller, who may signal it) loses only that request:
  // reading the request (from the accept), waiting for the lock, the run
  // with the lock held, writing the answer: each the timeout and a second.
  bool run(Clock::time_point step_start, Clock::time_point hard_deadline) {
    const auto step = std::chrono::seconds(s.options.timeout_seconds) + std::chrono::seconds(1);
    Clock::time_point step_deadline = step_start + step;
    bool finished = false;
    for (bool gone = false; !gone;) {
      Message m = receive_message(ctl, std::min(hard_deadline, step_deadline));
      const Clock::time_point now = Clock::now();
      switch (m.kind) {
        case 'Q':  // read; the lock next
          step_deadline = now + step;
          break;
        case 'F':
          on_fetch();
          step_deadline = now + step;
          break;
        case 'S':
          on_run(m.note);
          step_deadline = now + step + step;
          break;  // a run, then 'D'
        case 'D':
        case 'K':
          after_run(m.kind == 'K');
          send_message(ctl, 'G');
          step_deadline = Clock::now() + step;
          break;
        case 'R':  // released; the answer next
          keep_replaced();
          step_deadline = Clock::now() + step;
          break;
        case 'Z': finished = true; break;
        case 0: gone = true; break;
        default: break;  // not part of the exchange
      }
    }
    if (!finished) {
      // Killed, or still at it past the hard deadline: end it and its run.
      (void)::kill(-worker, SIGKILL);
      if (running) {
        // It held the lock; take the lock again for the cleanup (the history
        // lock is let go meanwhile: a restore takes them in that order).
        history.reset();
        try {
          UniqueFd lock = lock_user(dir, static_cast<int>(s.options.timeout_seconds) * 1000);
          after_run(true, true);
        } catch (const std::exception& e) {
          log(Priority::Error, "cleanup for " + account.name + ": " + e.what());
        }
      }
    }
    keep_replaced();  // a run whose U ended before it said it released the lock
    return finished;
  }
};

// K for account: serves U's steps until U ends, from step_start (the accept,
// or the moment K was asked for) on.
// What a K forked ahead was told by U while U was still root.
struct Opened {
  std::optional<std::uint64_t> count{};
  std::optional<UniqueFd> spool{};  // nothing: no crontab
};

[[noreturn]] void keep(const Settings& s, int ctl, pid_t worker, const Account& account, Clock::time_point accepted,
                       Clock::time_point step_start, bool read_ahead = false, Opened opened = {}) {
  Privileged p{s, account, {}, worker, ctl, {}, false, false};
  try {
    p.dir = user_dir(s.options.state_dir, account.name);
    if (opened.count) {
      p.counter = open_user_lock(p.dir);
      p.opened_count = opened.count;
      p.opened = std::move(opened.spool);
    }
  } catch (const std::exception& e) {
    otwrapd::log(Priority::Error, "history of " + account.name + ": " + e.what());
    ::_exit(0);
  }
  // Reading (timeout), waiting for the lock (timeout), the system crontab
  // (timeout), and writing the answer (timeout), with a little room. A U
  // that ends unanswered is logged by the listener, from its ticket.
  const unsigned timeout = s.options.timeout_seconds;
  const Clock::time_point hard_deadline = accepted + 4 * std::chrono::seconds(timeout) + std::chrono::seconds(3);
  if (read_ahead) p.read_ahead();
  (void)p.run(step_start, hard_deadline);
  ::_exit(0);
}

// K forked ahead: waits, as root, for the caller's identity from its U (sent
// before U drops), then serves U's steps until U ends.
[[noreturn]] void run_keeper(const Settings& s, int ctl, pid_t worker, bool warm) {
  set_child_signals();
  (void)::setpgid(0, 0);  // out of U's group, which it may have to end
  char name[16] = {};
  (void)::prctl(PR_GET_NAME, name, 0, 0, 0);
  if (warm) {
    (void)::prctl(PR_SET_NAME, SPARE_NAME, 0, 0, 0);
    warm_up();
  }
  struct pollfd wait = {ctl, POLLIN, 0};
  while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
  }
  Message m = receive_message(ctl, Clock::now() + std::chrono::seconds(1));
  if (m.kind != 'I' || m.note.size() <= sizeof(Identity)) ::_exit(0);  // U ended unserved
  if (warm) (void)::prctl(PR_SET_NAME, name, 0, 0, 0);
  Identity id;
  std::memcpy(&id, m.note.data(), sizeof id);
  const Account account{id.uid, id.gid, m.note.substr(sizeof id)};
  const Clock::time_point accepted{Clock::duration(id.accepted_ns)};
  Opened opened;
  if (id.prepared && (!id.has_spool || m.fd)) {
    opened.count = id.count;
    if (id.has_spool) opened.spool = std::move(m.fd);
  }
  keep(s, ctl, worker, account, accepted, accepted, false, std::move(opened));
}

// K asked for by a U that has already dropped: who the caller is comes from
// the forker (the uid the listener read from the kernel) and the password
// file, never from U.
[[noreturn]] void run_asked_keeper(const Settings& s, int ctl, uid_t uid, pid_t worker, Clock::time_point accepted,
                                   bool save) {
  set_child_signals();
  (void)::setpgid(0, 0);
  std::optional<Account> account;
  try {
    account = account_of(uid);
  } catch (const std::exception& e) {
    otwrapd::log(Priority::Error, "keeper of uid " + std::to_string(uid) + ": " + e.what());
  }
  // U found the same entry as root moments ago; without one K ends, and U
  // answers that the privileged side did not answer.
  if (!account || account->uid == 0 || !usable_user_name(account->name)) ::_exit(0);
  keep(s, ctl, worker, *account, accepted, Clock::now(), save);
}

}  // namespace

ReadRequest read_crontab_request(int conn, std::size_t max_text, Clock::time_point deadline) {
  ReadRequest out;
  std::string wire;
  try {
    wire = Protocol::read_request_bytes(conn, {max_text + WIRE_SLACK, deadline});
  } catch (const Protocol::RequestError& e) {
    using K = Protocol::RequestError::Kind;
    out.outcome = e.kind() == K::TooLarge ? "too-large" : e.kind() == K::Timeout ? "slow" : "io-error";
    out.failure = Protocol::failure_record(e.what());
    return out;
  }
  out.bytes_in = wire.size();
  Protocol::Request r;
  try {
    r = Protocol::parse_request(std::move(wire));
  } catch (const Protocol::RequestError& e) {
    out.outcome = "bad-request";
    out.failure = Protocol::failure_record(e.what());
    return out;
  }
  const bool cron = r.namespace_ == Protocol::CRON_NAMESPACE && r.module == Protocol::CRON_MODULE && !r.action;
  if (cron && r.function == Protocol::FETCH_FUNCTION)
    out.function = ReadRequest::Function::Fetch;
  else if (cron && r.function == Protocol::SAVE_FUNCTION)
    out.function = ReadRequest::Function::Save;
  else {
    out.outcome = "unknown-function";
    out.failure = Protocol::failure_record("the daemon serves only the Ostrel/Cron fetch and save requests");
    return out;
  }
  out.data = std::move(r.data);
  return out;
}

std::size_t write_answer(int fd, std::string_view text, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, ms_until(deadline));
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
    }
    break;
  }
  return done;
}

namespace {

// Forks K, which runs run(its end of a new pair, at 3); returns the other end.
template <typename Run>
UniqueFd fork_keeper(Run run) {
  auto [mine, theirs] = open_channel();
  const pid_t keeper = ::fork();
  if (keeper < 0) Ostrel::Util::throw_syserr("fork", "", errno);
  if (keeper == 0) {
    // K holds its end of the pair and the standard descriptors, nothing
    // else: no connection, no lock, no channel from the listener or of
    // another connection.
    if (::dup3(theirs.get(), 3, O_CLOEXEC) < 0) ::_exit(120);
    (void)theirs.release();
    (void)mine.release();
    ::close_range(4, ~0U, 0);
    run(3);
  }
  return std::move(mine);
}

}  // namespace

Channel open_channel() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    Ostrel::Util::throw_syserr("socketpair", "", errno);
  return {UniqueFd(pair[0]), UniqueFd(pair[1])};
}

UniqueFd start_keeper(const Settings& s, bool warm) {
  const pid_t self = ::getpid();
  return fork_keeper([&](int ctl) { run_keeper(s, ctl, self, warm); });
}

UniqueFd start_keeper_for(const Settings& s, uid_t uid, pid_t worker, Clock::time_point accepted, bool save) {
  return fork_keeper([&](int ctl) { run_asked_keeper(s, ctl, uid, worker, accepted, save); });
}

void warm_up() {
  // Requests allocate up to a few MiB (the text, its answer): from the heap,
  // kept when freed, since returning memory (munmap) costs a cross-CPU TLB
  // flush on a request's way. The process lives for one request.
  (void)::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  if (void* heap = std::malloc(WARM_HEAP)) {
    std::memset(heap, 0, WARM_HEAP);
    std::free(heap);
  }
  UniqueFd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!maps) return;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(maps.get(), buf, sizeof buf)) > 0 && text.size() < (1 << 20);)
    text.append(buf, static_cast<std::size_t>(n));
  std::string_view rest(text);
  unsigned long long copied = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "start-end perms offset dev inode [path]"
    unsigned long long from = 0, to = 0;
    const char* p = line.data();
    const char* e = p + line.size();
    auto [q, ec] = std::from_chars(p, e, from, 16);
    if (ec != std::errc() || q == e || *q != '-') continue;
    auto [r, ec2] = std::from_chars(q + 1, e, to, 16);
    if (ec2 != std::errc() || e - r < 5 || to <= from) continue;
    const std::string_view perms(r + 1, 4);
    // Large mappings (a sanitizer's shadow, say) are left alone, and the
    // copies made stay within a budget.
    if (to - from > MAX_WARM) continue;
    if (perms[2] == 'x' && perms[0] == 'r') {
      (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
    } else if (perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p' && copied + (to - from) <= MAX_WARM) {
      copied += to - from;
      (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
  }
}

void serve_connection(const Settings& s, UniqueFd conn, UniqueFd ticket, uid_t uid, Clock::time_point accepted,
                      UniqueFd keeper, UniqueFd ask) {
  set_child_signals();
  const unsigned timeout = s.options.timeout_seconds;
  RequestLog log{.uid = uid, .user = "-"};
  // K ends as soon as its end of the pair closes.
  auto refuse = [&](const std::string& why, std::string_view outcome) {
    keeper.reset();
    ask.reset();
    refuse_unread(conn.get(), ticket.get(), log, why, outcome, accepted, timeout);
  };
  if (uid == 0) refuse("root uses the system crontab directly, not the daemon", "root");

  std::optional<Account> account;
  try {
    account = account_of(uid);
  } catch (const std::exception& e) {
    refuse(e.what(), "failed");
  }
  if (!account) refuse("uid " + std::to_string(uid) + " has no password entry", "no-passwd");
  log.user = account->name;
  if (!usable_user_name(account->name))
    refuse("the user name of uid " + std::to_string(uid) + " cannot be served", "bad-user-name");

  const bool allowed = cron_allowed(account->name);

  Held held;
  try {
    const std::string dir = user_dir(s.options.state_dir, account->name);
    if (allowed) {
      held.lock = open_user_lock(dir);
      held.count = change_count(held.lock.get());
      held.spool = open_crontab(s.options.spool, account->name, account->uid);
      held.prepared = true;
    }
  } catch (const std::exception& e) {
    refuse(e.what(), "failed");
  }

  // Who the caller is, told a K forked ahead while this process is still
  // root: K takes nothing from this process once it has become the caller
  // but the single-byte steps. A K asked for later learns it elsewhere.
  if (keeper) {
    Identity id{account->uid, account->gid,  static_cast<std::int64_t>(accepted.time_since_epoch().count()),
                held.count,   held.prepared, held.prepared && held.spool.has_value()};
    std::string note(reinterpret_cast<const char*>(&id), sizeof id);
    note += account->name;
    if (!send_message(keeper.get(), 'I', note, id.has_spool ? held.spool->get() : -1)) keeper.reset();
  }
  if (!keeper && !ask) refuse("the daemon's privileged side did not start", "failed");
  run_worker(s, *account, allowed, conn.get(), std::move(ticket), std::move(keeper), std::move(ask), accepted,
             std::move(held));
}

}  // namespace otwrapd
