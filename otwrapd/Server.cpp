#include "otwrapd/Server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Log.hpp"

namespace Protocol = Ostrel::Wrap::Protocol;

namespace otwrapd {

using Ostrel::Util::syserr;
using Ostrel::Util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Connections the drainer holds at most; beyond that a refused connection is
// closed at once.
constexpr std::size_t DRAINER_CAPACITY = 1024;
// Connections accepted per wake-up, so signals are seen between bursts.
constexpr int ACCEPT_BURST = 64;
// Serving processes forked ahead of need and waiting for a connection, so
// that no fork lies between an accepted connection and its service.
constexpr std::size_t SPARES = 4;
constexpr std::chrono::milliseconds SPARE_QUIET{2};
// How often the tickets out are looked at when no limit made it necessary
// (a request whose process ended unanswered is logged then).
constexpr std::chrono::seconds TICKET_SWEEP{1};
// Under steady load there are no spares left and each connection's process
// is forked on the spot: by one of these forkers, which fork in parallel,
// rather than by the listener, whose accepting would wait behind every fork.
// They are handed connections in turn, so a connection may wait behind the
// fork its forker is in: eight scaled 16 clients measurably better than four.
constexpr std::size_t FORKERS = 8;
constexpr const char* FORKER_NAME = "otwrapd-forker";

// A poll timeout that ends at next or just after it (-1: never).
int poll_ms(Clock::time_point next) {
  if (next == Clock::time_point::max()) return -1;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now() + std::chrono::microseconds(999));
  return static_cast<int>(std::clamp<long long>(ms.count(), 0, 1 << 30));
}

// What the listener hands a spare along with the connection.
struct Handoff {
  uid_t uid;
  std::int64_t accepted_ns;  // steady_clock, the same clock in every process
};

// In a child just forked: keeps only fds (moved to 3, 4, ..., close-on-exec)
// and the standard descriptors.
void keep_only(std::span<const int> fds) {
  // Out of the way of 3, 4, ... first, so that no move overwrites a
  // descriptor still to be moved.
  int moved[3];
  if (fds.size() > std::size(moved)) ::_exit(120);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    moved[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3 + static_cast<int>(fds.size()));
    if (moved[i] < 0) ::_exit(120);
  }
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (::dup3(moved[i], 3 + static_cast<int>(i), O_CLOEXEC) < 0) ::_exit(120);
  ::close_range(3 + static_cast<unsigned>(fds.size()), ~0U, 0);
}
int keep_only(int fd) {
  keep_only(std::span<const int>(&fd, 1));
  return 3;
}

[[noreturn]] void run_drainer(int ctl, unsigned timeout) {
  struct Held {
    UniqueFd fd;
    Clock::time_point until;
  };
  std::vector<Held> held;
  char buf[4096];
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::hours(1);
    for (const Held& h : held) next = std::min(next, h.until);
    std::vector<struct pollfd> p;
    p.push_back({ctl, POLLIN, 0});
    for (const Held& h : held) p.push_back({h.fd.get(), POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int n =
        ::poll(p.data(), p.size(), static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 1 << 30))));
    if (n < 0 && errno != EINTR) ::_exit(1);
    std::vector<bool> done(held.size(), false);
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (p[i + 1].revents != 0) {
        const ssize_t got = ::recv(held[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) done[i] = true;
      }
      if (Clock::now() >= held[i].until) done[i] = true;
    }
    std::vector<Held> keep;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!done[i]) keep.push_back(std::move(held[i]));
    held = std::move(keep);
    if (p[0].revents != 0) {
      std::vector<UniqueFd> fds;
      const ssize_t got = Ostrel::FDPass::receive(ctl, buf, 1, fds, 16, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) ::_exit(0);  // the listener stopped
      for (UniqueFd& fd : fds)
        if (held.size() < DRAINER_CAPACITY)
          held.push_back({std::move(fd), Clock::now() + std::chrono::seconds(timeout)});
    }
  }
}

void ignore_stop_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGTERM, &ign, nullptr);
  ::sigaction(SIGINT, &ign, nullptr);
}

// A process of the listener's own (drainer, forker, spare) and the
// listener's end of its channel.
struct Helper {
  pid_t pid;
  UniqueFd ctl;  // invalid once it is gone (a forker's)
};

// Forks a helper that runs run(its end of a new channel, at 3) with the
// stop signals ignored; run does not return. Throws SysError.
template <typename Run>
Helper fork_helper(Run run) {
  auto [mine, theirs] = open_channel();
  const pid_t pid = ::fork();
  if (pid < 0) Ostrel::Util::throw_syserr("fork", "", errno);
  if (pid == 0) {
    ignore_stop_signals();
    run(keep_only(theirs.get()));
    ::_exit(1);  // not reached; no destructor may close the renumbered fds
  }
  return {pid, std::move(mine)};
}

// A connection and its ticket as the listener sends them (Handoff and the two
// descriptors in one message); false at the end of the channel or on
// anything else.
bool receive_handoff(int ctl, Handoff& h, UniqueFd& conn, UniqueFd& ticket) {
  std::vector<UniqueFd> fds;
  const ssize_t got = Ostrel::FDPass::receive(ctl, &h, sizeof h, fds, 2);
  if (got != static_cast<ssize_t>(sizeof h) || fds.size() != 2) return false;
  conn = std::move(fds[0]);
  ticket = std::move(fds[1]);
  return true;
}

// A spare waits, as root, for the one connection it will serve; the end of
// the listener's side (a stop) ends it.
[[noreturn]] void run_spare(const Settings& s, int ctl) {
  // Named as a spare while it waits, so that nobody takes it for a
  // connection's process; it takes its name back with its connection.
  char name[16] = {};
  (void)::prctl(PR_GET_NAME, name, 0, 0, 0);
  (void)::prctl(PR_SET_NAME, SPARE_NAME, 0, 0, 0);
  // U leads a process group that holds it and its system crontab, so that
  // its keeper can end them together.
  (void)::setpgid(0, 0);
  UniqueFd keeper;
  try {
    keeper = start_keeper(s, true);
  } catch (const std::exception&) {
    // Served all the same: the connection gets a failure record.
  }
  warm_up();
  Handoff h{};
  UniqueFd conn, ticket;
  if (!receive_handoff(ctl, h, conn, ticket)) ::_exit(0);
  ::close(ctl);
  (void)::prctl(PR_SET_NAME, name, 0, 0, 0);
  const Clock::time_point accepted{Clock::duration(h.accepted_ns)};
  serve_connection(s, std::move(conn), std::move(ticket), h.uid, accepted, std::move(keeper));
}

// A connection's process forked on the spot by the listener, with the
// connection and its ticket at 3 and 4.
[[noreturn]] void serve_forked(const Settings& s, uid_t uid, Clock::time_point accepted) {
  (void)::setpgid(0, 0);
  UniqueFd keeper;
  try {
    keeper = start_keeper(s, false);
  } catch (const std::exception&) {
    // Served all the same: the connection gets a failure record.
  }
  serve_connection(s, UniqueFd(3), UniqueFd(4), uid, accepted, std::move(keeper));
}

// A forker forks a process for each connection it is handed, and a keeper
// for each of those that asks for one, until the end of its channel (a stop)
// and of every connection it forked for; those processes are reaped as they
// end.
[[noreturn]] void run_forker(const Settings& s, int ctl) {
  char name[16] = {};
  (void)::prctl(PR_GET_NAME, name, 0, 0, 0);
  (void)::prctl(PR_SET_NAME, FORKER_NAME, 0, 0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGCHLD, &ign, nullptr);
  // The processes forked for connections, until they end or have their K:
  // what a K acts for is what the listener handed over, never what U says.
  // Until it has a K, this process holds U to its deadline (the caller may
  // stop it): a request without a run is read, waits for the lock and is
  // answered, each within the timeout.
  struct Served {
    UniqueFd ask;
    uid_t uid;
    pid_t pid;
    Clock::time_point accepted;
    Clock::time_point until;
  };
  const auto deadline = 3 * std::chrono::seconds(s.options.timeout_seconds) + std::chrono::seconds(3);
  std::vector<Served> served;
  std::vector<struct pollfd> p;
  for (bool open = true; open || !served.empty();) {
    p.assign({{open ? ctl : -1, POLLIN, 0}});
    Clock::time_point next = Clock::time_point::max();
    for (const Served& sv : served) {
      p.push_back({sv.ask.get(), POLLIN, 0});
      next = std::min(next, sv.until);
    }
    if (::poll(p.data(), p.size(), poll_ms(next)) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    const Clock::time_point now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < served.size(); ++i) {
      bool done = false;
      if (p[i + 1].revents == 0 && now >= served[i].until) {
        // Still there (its end of the channel is open), past its deadline.
        (void)::kill(served[i].pid, SIGKILL);
        done = true;
      } else if (p[i + 1].revents != 0) {
        char bytes[2] = {};
        const ssize_t got = ::recv(served[i].ask.get(), bytes, sizeof bytes, MSG_DONTWAIT);
        done = !(got < 0 && (errno == EAGAIN || errno == EINTR));
        if (got >= 1 && bytes[0] == 'K') {
          try {
            const bool save = got == 2 && bytes[1] == 's';
            UniqueFd k = start_keeper_for(s, served[i].uid, served[i].pid, served[i].accepted, save);
            (void)Ostrel::FDPass::send(served[i].ask.get(), k.get(), "K", 1, MSG_DONTWAIT);
          } catch (const std::exception& e) {
            log(Priority::Error, std::string(e.what()) + ": a request's keeper not started");
          }
        }
      }
      if (done) continue;
      if (kept != i) served[kept] = std::move(served[i]);
      ++kept;
    }
    served.resize(kept);
    if (!open || p[0].revents == 0) continue;
    Handoff h{};
    UniqueFd conn, ticket;
    if (!receive_handoff(ctl, h, conn, ticket)) {
      open = false;
      continue;
    }
    Channel ask;
    try {
      ask = open_channel();
    } catch (const std::exception& e) {
      log(Priority::Error, std::string(e.what()) + ": a connection closed unserved");
      continue;
    }
    const Clock::time_point accepted{Clock::duration(h.accepted_ns)};
    const pid_t pid = ::fork();
    if (pid < 0) {
      log(Priority::Error, syserr("fork", "", errno) + ": a connection closed unserved");
      continue;
    }
    if (pid == 0) {
      (void)::prctl(PR_SET_NAME, name, 0, 0, 0);
      (void)::setpgid(0, 0);
      const int fds[] = {conn.get(), ticket.get(), ask.theirs.get()};
      keep_only(fds);
      serve_connection(s, UniqueFd(3), UniqueFd(4), h.uid, accepted, UniqueFd(), UniqueFd(5));
    }
    served.push_back({std::move(ask.mine), h.uid, pid, accepted, accepted + deadline});
  }
  ::_exit(0);
}

class Listening {
 public:
  Listening(const Settings& s, Listener listener, const Notifier& n) : s_(s), l_(std::move(listener)), notifier_(n) {}

  int run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return fail(syserr("sigprocmask", "", errno));
    sig_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sig_) return fail(syserr("signalfd", "", errno));
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
    ::sigaction(SIGHUP, &ign, nullptr);
    // Processes a serving process leaves behind (a system crontab whose
    // caller's process was killed) come here to be reaped.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int flags = ::fcntl(l_.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(l_.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(syserr("fcntl", "", errno));

    start_drainer();
    start_forkers();
    while (spares_.size() < spares_wanted() && top_up_spare()) {
    }
    notifier_.send("READY=1");
    log(Priority::Info, std::string(VERSION_TEXT) + " listening on " +
                            (l_.activated ? "the activated socket" : l_.path) + ", system crontab " + s_.program);

    // The tickets are not polled here: given back at the end of every
    // request, they would wake this process once more per request. They are
    // looked at when a limit is reached and once a second while any is out.
    while (!stopping_) {
      struct pollfd p[] = {{l_.fd.get(), POLLIN, 0}, {sig_.get(), POLLIN, 0}};
      const int n = ::poll(p, 2, wait_ms());
      if (n < 0 && errno != EINTR) return fail(syserr("poll", "", errno));
      if (n == 0) on_quiet();
      if (n <= 0) continue;
      if (p[1].revents) read_signals();
      if (p[0].revents && !stopping_) accept_burst();
      if (!tickets_.empty() && Clock::now() >= last_collected_ + TICKET_SWEEP) collect_tickets();
    }

    l_.fd.reset();
    remove_socket_file(l_);
    notifier_.send("STOPPING=1");
    log(Priority::Info,
        "stopping: serving the " + std::to_string(tickets_.size()) + " accepted connection(s) to the end");
    // Spares and the drainer end at the end of their channels, every other
    // process with its connection; all are, or become, this one's children.
    drainer_.reset();
    spares_.clear();
    forkers_.clear();
    for (;;) {
      int status;
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) break;
    }
    collect_tickets();  // logs the requests that ended unanswered meanwhile
    log(Priority::Info, "stopped");
    return 0;
  }

 private:
  int fail(const std::string& why) {
    log(Priority::Error, why);
    return 1;
  }

  void start_drainer() {
    try {
      Helper d = fork_helper([this](int ctl) {
        try {
          become_nobody();
        } catch (const std::exception&) {
          ::_exit(1);
        }
        run_drainer(ctl, s_.options.timeout_seconds);
      });
      drainer_ = std::move(d.ctl);
      drainer_pid_ = d.pid;
    } catch (const std::exception& e) {
      log(Priority::Warning, std::string(e.what()) + ": refused connections are closed at once");
    }
  }

  void start_forkers() {
    try {
      for (std::size_t i = 0; i < FORKERS; ++i)
        forkers_.push_back(fork_helper([this](int ctl) { run_forker(s_, ctl); }));
    } catch (const std::exception&) {
      // Fewer forkers: the listener forks when none takes a connection.
    }
  }

  // Hands conn and its ticket to a forker, in turn; false when none took them.
  bool hand_to_forker(int conn, int ticket, uid_t uid, Clock::time_point accepted) {
    for (std::size_t tried = 0; tried < forkers_.size(); ++tried) {
      Helper& f = forkers_[next_forker_++ % forkers_.size()];
      if (!f.ctl) continue;
      const Handoff h{uid, static_cast<std::int64_t>(accepted.time_since_epoch().count())};
      const int fds[] = {conn, ticket};
      if (Ostrel::FDPass::send(f.ctl.get(), fds, &h, sizeof h, MSG_DONTWAIT)) return true;
      if (errno != EAGAIN) f.ctl.reset();  // gone: the listener forks in its place
    }
    return false;
  }

  std::size_t spares_wanted() const { return std::min(SPARES, s_.options.max_clients); }

  // A fork stops the listener, and a spare warming up takes a processor, for
  // a while: spares are forked only once no connection has come for
  // SPARE_QUIET, so a request that follows another at once (a fetch, then a
  // save) does not wait behind one. Under steady load connections are forked
  // for on the spot, as without spares.
  bool spare_wanted() const { return spares_.size() < spares_wanted(); }

  // Until the next spare is due, or the tickets' next look.
  int wait_ms() const {
    Clock::time_point next = Clock::time_point::max();
    if (spare_wanted()) next = last_handoff_ + SPARE_QUIET;
    if (!tickets_.empty()) next = std::min(next, last_collected_ + TICKET_SWEEP);
    return poll_ms(next);
  }

  void on_quiet() {
    const Clock::time_point now = Clock::now();
    if (!tickets_.empty() && now >= last_collected_ + TICKET_SWEEP) collect_tickets();
    if (spare_wanted() && now >= last_handoff_ + SPARE_QUIET && !top_up_spare())
      last_handoff_ = now;  // tried again after a quiet spell
  }

  // Forks one spare; false when that failed.
  bool top_up_spare() {
    try {
      spares_.push_back(fork_helper([this](int ctl) { run_spare(s_, ctl); }));
    } catch (const std::exception&) {
      return false;
    }
    idle_.insert(spares_.back().pid);
    return true;
  }

  // Hands conn and its ticket to a spare; false when none took them.
  bool hand_to_spare(int conn, int ticket, uid_t uid, Clock::time_point accepted) {
    // The oldest first: a spare forked just now may still be warming up.
    while (!spares_.empty()) {
      Helper spare = std::move(spares_.front());
      spares_.pop_front();
      idle_.erase(spare.pid);
      const Handoff h{uid, static_cast<std::int64_t>(accepted.time_since_epoch().count())};
      const int fds[] = {conn, ticket};
      if (Ostrel::FDPass::send(spare.ctl.get(), fds, &h, sizeof h)) return true;
      // A spare that is gone (killed): reaped later, the next one tried.
    }
    return false;
  }

  // Gives back the tickets whose connection has ended.
  void collect_tickets() {
    last_collected_ = Clock::now();
    std::vector<struct pollfd> polled;
    for (const Ticket& t : tickets_) polled.push_back({t.fd.get(), POLLIN, 0});
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tickets_.size(); ++i) {
      if (polled[i].revents != 0) {
        // Given back without its byte: the process ended unanswered (killed
        // by the caller, say), and nobody else logs the request.
        if ((polled[i].revents & POLLIN) == 0) log_aborted(tickets_[i].uid, tickets_[i].accepted);
        auto u = per_uid_.find(tickets_[i].uid);
        if (u != per_uid_.end() && --u->second == 0) per_uid_.erase(u);
        continue;
      }
      if (kept != i) tickets_[kept] = std::move(tickets_[i]);
      ++kept;
    }
    tickets_.resize(kept);
  }

  std::size_t in_service(uid_t uid) const {
    auto u = per_uid_.find(uid);
    return u == per_uid_.end() ? 0 : u->second;
  }

  void read_signals() {
    struct signalfd_siginfo si;
    while (::read(sig_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stopping_ = true;
    }
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (idle_.erase(pid) != 0) {
        std::erase_if(spares_, [pid](const Helper& sp) { return sp.pid == pid; });
      } else if (pid == drainer_pid_) {
        drainer_pid_ = -1;
        drainer_.reset();
      } else {
        for (Helper& f : forkers_)
          if (f.pid == pid) f.ctl.reset();
      }
    }
  }

  void accept_burst() {
    for (int i = 0; i < ACCEPT_BURST; ++i) {
      UniqueFd conn(::accept4(l_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          log(Priority::Error, syserr("accept4", l_.path, errno));
          if (errno == EMFILE || errno == ENFILE) {
            struct timespec pause = {0, 10000000};
            ::nanosleep(&pause, nullptr);
          }
        }
        return;
      }
      const Clock::time_point accepted = Clock::now();
      last_handoff_ = accepted;
      struct ucred peer {};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        log(Priority::Warning, syserr("getsockopt(SO_PEERCRED)", "", errno));
        continue;
      }
      // Tickets given back since they were last looked at still count: look
      // before turning anyone away.
      if (tickets_.size() >= s_.options.max_clients || in_service(peer.uid) >= s_.options.max_per_user)
        collect_tickets();
      if (tickets_.size() >= s_.options.max_clients) {
        refuse(std::move(conn), peer.uid, "the daemon is serving too many connections; try again");
        continue;
      }
      if (in_service(peer.uid) >= s_.options.max_per_user) {
        refuse(std::move(conn), peer.uid,
               "too many requests of uid " + std::to_string(peer.uid) + " are in service; try again");
        continue;
      }
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        log(Priority::Error, syserr("pipe2", "", errno));
        refuse(std::move(conn), peer.uid, "the daemon cannot serve the request now; try again");
        continue;
      }
      UniqueFd ticket(ends[0]), theirs(ends[1]);
      if (!hand_to_spare(conn.get(), theirs.get(), peer.uid, accepted) &&
          !hand_to_forker(conn.get(), theirs.get(), peer.uid, accepted)) {
        const pid_t pid = ::fork();
        if (pid < 0) {
          log(Priority::Error, syserr("fork", "", errno));
          refuse(std::move(conn), peer.uid, "the daemon cannot serve the request now; try again");
          continue;
        }
        if (pid == 0) {
          const int fds[] = {conn.get(), theirs.get()};
          keep_only(fds);
          serve_forked(s_, peer.uid, accepted);
        }
      }
      tickets_.push_back({std::move(ticket), peer.uid, accepted});
      ++per_uid_[peer.uid];
    }
  }

  static void log_aborted(uid_t uid, Clock::time_point accepted) {
    RequestLog r{
        .uid = uid,
        .user = "-",
        .function = "-",
        .outcome = "aborted",
        .bytes_in = 0,
        .bytes_out = 0,
        .milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - accepted).count()};
    log_request(Priority::Warning, r);
  }

  // The record at once, without reading; then the drainer holds the rest.
  void refuse(UniqueFd conn, uid_t uid, const std::string& why) {
    const std::string record = Protocol::encode_answer(Protocol::failure_record(why));
    const ssize_t n = ::send(conn.get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(conn.get(), SHUT_WR);
    RequestLog r{.uid = uid,
                 .user = "-",
                 .function = "-",
                 .outcome = "limit",
                 .bytes_in = 0,
                 .bytes_out = n > 0 ? static_cast<std::size_t>(n) : 0,
                 .milliseconds = 0};
    log_request(Priority::Warning, r);
    if (!drainer_) return;
    const char byte = 'C';
    (void)Ostrel::FDPass::send(drainer_.get(), conn.get(), &byte, 1, MSG_DONTWAIT);
  }

  const Settings& s_;
  Listener l_;
  const Notifier& notifier_;
  UniqueFd sig_{};
  UniqueFd drainer_{};
  pid_t drainer_pid_ = -1;
  bool stopping_ = false;
  std::deque<Helper> spares_{};
  Clock::time_point last_handoff_{};
  Clock::time_point last_collected_{};
  std::unordered_set<pid_t> idle_{};  // spares not yet handed a connection
  std::vector<Helper> forkers_{};
  std::size_t next_forker_ = 0;
  struct Ticket {
    UniqueFd fd;  // hangs up once the connection's process has given it back
    uid_t uid;
    Clock::time_point accepted;
  };
  std::vector<Ticket> tickets_{};  // the connections in service
  std::unordered_map<uid_t, std::size_t> per_uid_{};
};

}  // namespace

int serve(const Settings& settings, Listener listener, const Notifier& notifier) {
  return Listening(settings, std::move(listener), notifier).run();
}

}  // namespace otwrapd
