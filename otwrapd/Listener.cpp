/*
 * Runs a single-threaded poll loop that turns accepted connections into forked monitor processes
 * and cleans up after them. The loop watches the listening socket, a signalfd, a datagram socket
 * that the monitors report on, and the refused connections still being drained. An accepted
 * connection is checked against the slots and then either refused or handed to a monitor, whose
 * pid is the key to its slot and its place in monitors_. Reports give slots back, return refused
 * connections for draining and supply the request lines, which pass through the log budget. After
 * a stop signal the loop goes on until monitors_ is empty.
 */
#include "otwrapd/Listener.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/Budget.hpp"
#include "otwrapd/Deadlines.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Monitor.hpp"
#include "otwrapd/Outcome.hpp"
#include "otwrapd/Process.hpp"
#include "otwrapd/Sessions.hpp"
#include "otwrapd/Slots.hpp"

namespace Protocol = Ostrel::Wrap::Protocol;

namespace otwrapd {

using Ostrel::Util::syserr;
using Ostrel::Util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Connections accepted per wake-up, so that signals and reports are seen
// between bursts.
constexpr int ACCEPT_BURST = 64;
// What one wake-up reads of one drained connection at most.
constexpr int DRAIN_READS = 4;
// Users whose failed history was said, remembered at most.
constexpr std::size_t HISTORY_FAILED_MOST = 65536;

class Listening {
 public:
  Listening(const Settings& s, Listener listener, const Notifier& n, int state_dir)
      : s_(s),
        l_(std::move(listener)),
        notifier_(n),
        state_dir_(state_dir),
        slots_(s.options.max_clients, s.options.max_per_user) {}

  int run() {
    sigset_t mask;
    sigemptyset(&mask);
    // Blocked signals stay pending for the signalfd instead of taking their default action, so
    // SIGTERM is seen at one known point of the loop. This has to come before the first fork, or
    // an early SIGCHLD could be missed.
    for (int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&mask, sig);
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return fail(syserr("sigprocmask", "", errno));
    sig_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sig_) return fail(syserr("signalfd", "", errno));
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
    ::sigaction(SIGHUP, &ign, nullptr);
    // What a monitor leaves behind comes here to be reaped.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The end of the queue must show as EAGAIN: accept_burst() accepts until then, and a client
    // that vanished between poll and accept4 would otherwise block the whole loop.
    const int flags = ::fcntl(l_.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(l_.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return fail(syserr("fcntl", l_.path, errno));
    // Datagrams keep each report whole although all monitors write to the same end; on a stream,
    // reports could be split or run together.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(syserr("socketpair", "", errno));
    reports_.reset(pair[0]);
    monitors_end_.reset(pair[1]);
    if (::fcntl(reports_.get(), F_SETFL, O_NONBLOCK) != 0) return fail(syserr("fcntl", "reports", errno));

    notifier_.send("READY=1");
    log(Priority::Info, std::string(VERSION_TEXT) + " listening on " +
                            (l_.activated ? "the activated socket" : l_.path) + ", system crontab " + s_.program +
                            " (" + std::string(rules_of(s_.kind).name) + ", spool " + s_.spool + ")");
    std::vector<struct pollfd> p;
    while (!stopping_ || !monitors_.empty()) {
      p.clear();
      // poll skips a negative descriptor and leaves its revents 0, so the entry stays after the
      // socket is closed and the indices 0 to 2 keep their meaning.
      p.push_back({l_.fd ? l_.fd.get() : -1, POLLIN, 0});
      p.push_back({sig_.get(), POLLIN, 0});
      p.push_back({reports_.get(), POLLIN, 0});
      for (const Drained& d : drained_) p.push_back({d.fd.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), wait_ms()) < 0 && errno != EINTR) return fail(syserr("poll", "", errno));
      // Signals and reports go before accepting: a stop seen in this round accepts nothing more,
      // and slots just freed count for the new connections.
      if (p[1].revents) read_signals();
      if (p[2].revents) read_reports();
      drain(std::span(p).subspan(3));
      if (p[0].revents && !stopping_) accept_burst();
      say_budget();
      // l_.fd is empty after the first call, so stopping is announced once although the loop may
      // run on for many rounds.
      if (stopping_ && l_.fd) stop_listening();
    }
    // A monitor can send its last report after poll returned and still be reaped in the same
    // round, which ends the loop with that report unread.
    read_reports();  // the lines of the last requests
    say_budget();
    for (const std::string& line : budget_.due(Clock::time_point::max())) log(Priority::Warning, line);
    drained_.clear();
    log(Priority::Info, "stopped");
    return 0;
  }

 private:
  struct Drained {
    UniqueFd fd;
    Clock::time_point until;
  };

  int fail(const std::string& why) {
    log(Priority::Error, why);
    return 1;
  }

  // The number logged is of slots. A monitor that has answered gave its slot back already, so the
  // loop may wait for more processes than the line says.
  void stop_listening() {
    l_.fd.reset();
    remove_socket_file(l_);
    notifier_.send("STOPPING=1");
    log(Priority::Info,
        "stopping: serving the " + std::to_string(slots_.in_service()) + " connection(s) in service to the end");
  }

  // Until the next drained connection is let go, or the budget's next line.
  int wait_ms() const {
    // The maximum time stands for "nothing is due" and becomes -1, with which poll waits for an
    // event without limit.
    Clock::time_point next = Clock::time_point::max();
    for (const Drained& d : drained_) next = std::min(next, d.until);
    if (std::optional<Clock::time_point> due = budget_.next_due()) next = std::min(next, *due);
    if (next == Clock::time_point::max()) return -1;
    // Rounds up, because the cast cuts off: with 0.4 ms left, 0.4 + 0.999 gives 1 ms, where a
    // plain cast would give 0 and make the loop spin until the time came. A time already past is
    // clamped to 0.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now() + std::chrono::microseconds(999));
    return static_cast<int>(std::clamp<long long>(ms.count(), 0, 1 << 30));
  }

  void read_signals() {
    struct signalfd_siginfo si;
    while (::read(sig_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stopping_ = true;
    }
    int status;
    pid_t pid;
    // Pending SIGCHLDs merge into one, so a single signal may stand for several exits and the loop
    // asks until nobody is left. Orphans adopted as subreaper turn up here too; erasing their pids
    // changes nothing. Giving the slot back here covers a monitor that died or whose report was
    // lost, so give_back() must bear a pid that was already given back.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      slots_.give_back(pid);
      monitors_.erase(pid);
    }
  }

  void read_reports() {
    for (;;) {
      Report r{};
      std::vector<UniqueFd> fds;
      const ssize_t got = Ostrel::FDPass::receive(reports_.get(), &r, sizeof r, fds, 1, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got != static_cast<ssize_t>(sizeof r)) return;
      // The size comes from another process's datagram and is cut to the buffer before the view is
      // made, so text cannot reach past r.text.
      r.text_size = std::min<std::uint16_t>(r.text_size, Report::TEXT);
      const std::string_view text(r.text, r.text_size);
      // The cases fall through on purpose: NoPasswd marks the uid, then does what Refused does,
      // which is to hold the connection passed along and give the slot back. Line leaves the slot
      // alone: Answered freed it earlier, or the reaping will.
      switch (r.kind) {
        case Report::Kind::NoPasswd: slots_.no_passwd(r.uid, Clock::now()); [[fallthrough]];
        case Report::Kind::Refused:
          if (fds.size() == 1) hold(std::move(fds.front()));
          [[fallthrough]];
        case Report::Kind::Answered: slots_.give_back(r.monitor); break;
        case Report::Kind::Line: break;
        case Report::Kind::Note: note(r, text); continue;
      }
      // Answered exists to free the slot early. The same request comes again as Line once its
      // monitor has finished, and is logged then; logging both would count it twice.
      if (r.kind == Report::Kind::Answered) continue;
      const std::optional<Outcome> outcome = outcome_from(r.outcome);
      const std::optional<Function> function = function_from(r.function);
      if (!outcome || !function) continue;
      if (r.history == Report::HISTORY_KEPT) history_failed_.erase(r.uid);
      request_line(RequestLog{.uid = r.uid,
                              .user = text.empty() ? std::string("-") : std::string(text),
                              .function = std::string(word_of(*function)),
                              .outcome = std::string(word_of(*outcome)),
                              .bytes_in = static_cast<std::size_t>(r.bytes_in),
                              .bytes_out = static_cast<std::size_t>(r.bytes_out),
                              .milliseconds = r.milliseconds,
                              .rss_kib = r.rss_kib},
                   *outcome);
    }
  }

  // A line about a request: that its user's history could not be kept is
  // said once, until a generation of that user's is written again; the rest
  // counts as a refusal against the user's budget.
  void note(const Report& r, std::string_view text) {
    const Priority p = r.priority == static_cast<std::uint8_t>(Priority::Error) ? Priority::Error : Priority::Warning;
    if (r.history == Report::HISTORY_FAILED) {
      // Forgetting everyone at the limit bounds the memory; the price is that a user's failure may
      // be said a second time.
      if (history_failed_.size() >= HISTORY_FAILED_MOST) history_failed_.clear();
      if (history_failed_.insert(r.uid).second) log(p, text);
      return;
    }
    if (budget_.admit(budget_key(r.uid), false, Clock::now())) log(p, text);
  }

  // Uids known to have no account share one key, so their lines draw on one budget together
  // instead of one each.
  std::uint64_t budget_key(uid_t uid) const {
    return slots_.without_account(uid, Clock::now()) ? Budget::NO_PASSWD : uid;
  }

  void request_line(const RequestLog& line, Outcome outcome) {
    const bool ok = outcome == Outcome::Ok || outcome == Outcome::Installed || outcome == Outcome::Removed;
    const std::uint64_t key = outcome == Outcome::NoPasswd ? Budget::NO_PASSWD : budget_key(line.uid);
    if (budget_.admit(key, ok, Clock::now())) log_request(priority_of(outcome), line);
  }

  void say_budget() {
    for (const std::string& line : budget_.due(Clock::now())) log(Priority::Warning, line);
  }

  // A refused connection, drained until the client half-closes, or a second.
  void hold(UniqueFd conn) {
    if (drained_.size() >= DRAIN_MOST) return;  // closed at once
    drained_.push_back({std::move(conn), Clock::now() + Deadlines::DRAIN});
  }

  // p holds the poll results from index 3 on, in the order of drained_. read_reports() may have
  // added connections since the poll, so drained_ can be longer than p; the additions are kept
  // unread until the next round.
  void drain(std::span<const struct pollfd> p) {
    static char sink[65536];
    const Clock::time_point now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < drained_.size(); ++i) {
      bool done = now >= drained_[i].until;
      if (!done && i < p.size() && p[i].revents != 0) {
        for (int n = 0; n < DRAIN_READS; ++n) {
          const ssize_t got = ::recv(drained_[i].fd.get(), sink, sizeof sink, MSG_DONTWAIT);
          if (got > 0) continue;
          // End of file (0) or a real error finishes the connection; EAGAIN and EINTR only mean
          // nothing more for now.
          done = !(got < 0 && (errno == EAGAIN || errno == EINTR));
          break;
        }
      }
      if (done) continue;
      // Closes the gaps in place and in order: of A, B, C with B done, A stays, C moves to index 1
      // and the resize leaves two. The test avoids moving an element onto itself.
      if (kept != i) drained_[kept] = std::move(drained_[i]);
      ++kept;
    }
    drained_.resize(kept);
  }

  void accept_burst() {
    for (int i = 0; i < ACCEPT_BURST; ++i) {
      UniqueFd conn(::accept4(l_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          log(Priority::Error, syserr("accept4", l_.path, errno));
          // Without a free descriptor the connection stays queued and poll would return at once,
          // so a pause of 10 ms keeps the loop from spinning. log() restores errno, which this
          // test relies on.
          if (errno == EMFILE || errno == ENFILE) {
            struct timespec pause = {0, 10000000};
            ::nanosleep(&pause, nullptr);
          }
        }
        return;
      }
      // The monitor measures its deadlines and the logged milliseconds from this moment, so time
      // spent on the fork counts.
      const Clock::time_point accepted = Clock::now();
      struct ucred peer {};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        log(Priority::Warning, syserr("getsockopt(SO_PEERCRED)", "", errno));
        continue;
      }
      if (peer.uid == 0) {
        refuse(std::move(conn), peer.uid, "root uses the system crontab directly, not the daemon", Outcome::Root);
        continue;
      }
      // A monitor sends Answered before it ends the connection, so the report of a client that
      // returns at once may be waiting unread; hence the second check.
      Slots::Verdict v = slots_.check(peer.uid, accepted);
      if (v != Slots::Verdict::Take) {
        // Slots given back since the reports were last read still count.
        read_reports();
        v = slots_.check(peer.uid, accepted);
      }
      if (v == Slots::Verdict::TooMany) {
        refuse(std::move(conn), peer.uid, "the daemon is serving too many connections; try again", Outcome::Limit);
        continue;
      }
      if (v == Slots::Verdict::TooManyOfUser) {
        refuse(std::move(conn), peer.uid,
               "too many requests of uid " + std::to_string(peer.uid) + " are in service; try again", Outcome::Limit);
        continue;
      }
      // The peer's process: pinned by its pidfd for the monitor to look at,
      // or, without one, looked at now, before anything else of it.
      const UniqueFd pidfd = s_.options.peer_pidfd ? peer_pidfd(conn.get()) : UniqueFd();
      const MonitorStart start{s_, peer.uid, accepted, pidfd ? Peer{peer.pid, std::nullopt} : peer_by_pid(peer.pid)};
      // The monitor takes these by position: connection, report socket, state directory, then the
      // pidfd. The optional one must stay last, so that leaving it out is just a shorter span.
      const int with_pidfd[] = {conn.get(), monitors_end_.get(), state_dir_, pidfd.get()};
      const std::span<const int> keep(with_pidfd, pidfd ? 4 : 3);
      pid_t pid;
      try {
        pid = fork_process(keep, [&start](std::span<const int> fds) { return run_monitor(start, fds); });
      } catch (const std::exception& e) {
        log(Priority::Error, e.what());
        refuse(std::move(conn), peer.uid, "the daemon cannot serve the request now; try again", Outcome::Failed);
        continue;
      }
      // The slot can only be taken now, since the pid is its key. No report is read between fork
      // and here, so even a monitor that finished already cannot give the slot back before it is
      // taken.
      slots_.take(pid, peer.uid, accepted);
      monitors_.insert(pid);
    }
  }

  // The record at once, without reading; then the connection is drained.
  void refuse(UniqueFd conn, uid_t uid, const std::string& why, Outcome outcome) {
    const std::string record = Protocol::encode_answer(Protocol::failure_record(why));
    // MSG_DONTWAIT keeps a client that does not read from holding up the loop; what was really
    // sent, or 0 on failure, goes into the log line.
    const ssize_t n = ::send(conn.get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(conn.get(), SHUT_WR);
    request_line(RequestLog{.uid = uid,
                            .user = "-",
                            .function = "-",
                            .outcome = std::string(word_of(outcome)),
                            .bytes_in = 0,
                            .bytes_out = n > 0 ? static_cast<std::size_t>(n) : 0,
                            .milliseconds = 0},
                 outcome);
    hold(std::move(conn));
  }

  const Settings& s_;
  Listener l_;
  const Notifier& notifier_;
  // Borrowed from the caller and never closed here, unlike the UniqueFd members.
  int state_dir_;
  Slots slots_;
  UniqueFd sig_{};
  UniqueFd reports_{};       // the monitors' reports come here
  UniqueFd monitors_end_{};  // what each monitor is given to report on
  bool stopping_ = false;
  // Kept apart from slots_, because a slot is freed at the answer while the process lives on to
  // finish its work, and stopping must wait for the process.
  std::unordered_set<pid_t> monitors_{};  // not yet reaped
  std::vector<Drained> drained_{};
  Budget budget_{};
  std::unordered_set<uid_t> history_failed_{};  // said once, until a generation is written
};

}  // namespace

// Returns 0 after an orderly stop and 1 when the setup or poll fails. The listener is taken over;
// settings and notifier are kept by reference and must outlive the call.
int serve(const Settings& settings, Listener listener, const Notifier& notifier, int state_dir) {
  return Listening(settings, std::move(listener), notifier, state_dir).run();
}

}  // namespace otwrapd
