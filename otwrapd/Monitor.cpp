#include "otwrapd/Monitor.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/AllowDeny.hpp"
#include "otwrapd/Channel.hpp"
#include "otwrapd/Deadlines.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Process.hpp"
#include "otwrapd/Request.hpp"
#include "otwrapd/Run.hpp"
#include "otwrapd/Spool.hpp"
#include "otwrapd/Worker.hpp"

namespace otwrapd {

namespace Protocol = Ostrel::Wrap::Protocol;
using Ostrel::Util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void send_report(int channel, const Report& r, int pass_fd = -1) {
  if (pass_fd >= 0)
    (void)Ostrel::FDPass::send(channel, pass_fd, &r, sizeof r, MSG_DONTWAIT);
  else
    (void)::send(channel, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void set_text(Report& r, std::string_view text) {
  r.text_size = static_cast<std::uint16_t>(std::min(text.size(), Report::TEXT));
  std::memcpy(r.text, text.data(), r.text_size);
}

class Monitor {
 public:
  Monitor(const MonitorStart& m, std::span<const int> fds)
      : s_(m.settings),
        uid_(m.uid),
        peer_(m.peer),
        pidfd_of_peer_(fds.size() > 3 ? fds[3] : -1),
        accepted_(m.accepted),
        conn_(fds[0]),
        report_(fds[1]),
        deadlines_(Deadlines::from(m.settings.options.timeout_seconds)),
        state_dir_(state_dir_of(fds[2], m.settings.options.state_dir)) {
    line_.monitor = ::getpid();
    line_.uid = m.uid;
  }

  int serve() {
    // A system crontab whose worker was killed comes here to be reaped.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::optional<Account> account;
    try {
      account = account_of(uid_);
    } catch (const std::exception& e) {
      return refuse("the account of uid " + std::to_string(uid_) + " could not be read: " + e.what(), Outcome::Failed);
    }
    if (!account)
      return refuse("uid " + std::to_string(uid_) + " has no password entry", Outcome::NoPasswd,
                    Report::Kind::NoPasswd);
    account_ = std::move(*account);
    set_text(line_, account_.name);
    if (!usable_user_name(account_.name))
      return refuse("the user name of uid " + std::to_string(uid_) + " cannot be served", Outcome::BadUserName);
    bool allowed = false;
    try {
      groups_ = groups_of(account_);
      allowed = cron_allowed(s_.kind, account_, groups_, program_ids(s_.program, account_));
      dir_ = user_dir(state_dir_, account_.name);
      lock_ = open_user_lock(dir_);
      start_worker(allowed);
      // While the worker reads the request.
      if (pidfd_of_peer_ >= 0) {
        peer_ = peer_through(peer_.pid, pidfd_of_peer_);
        (void)::close(pidfd_of_peer_);
      }
    } catch (const std::exception& e) {
      return refuse(e.what(), Outcome::Failed);
    }
    keep_worker();
    end_worker(answered_);
    for (const Note& n : notes_) {
      Report note = line_;
      note.kind = Report::Kind::Note;
      note.priority = static_cast<std::uint8_t>(n.priority);
      note.history = n.history_failed ? Report::HISTORY_FAILED : 0;
      set_text(note, n.text);
      send_report(report_, note);
    }
    line_.kind = Report::Kind::Line;
    line_.function = static_cast<std::uint8_t>(function_);
    if (!answered_) line_.outcome = static_cast<std::uint8_t>(Outcome::Aborted);
    line_.history = kept_ ? Report::HISTORY_KEPT : 0;
    line_.milliseconds = ms_since(accepted_);
    send_report(report_, line_);
    return 0;
  }

 private:
  // A refusal decided before any worker exists: the answer at once, then
  // the connection goes to the listener, which drains it.
  int refuse(const std::string& why, Outcome outcome, Report::Kind kind = Report::Kind::Refused) {
    line_.kind = kind;
    line_.outcome = static_cast<std::uint8_t>(outcome);
    line_.bytes_out =
        write_answer(conn_, Protocol::encode_answer(Protocol::failure_record(why)), Clock::now() + Deadlines::GRACE);
    (void)::shutdown(conn_, SHUT_WR);
    line_.milliseconds = ms_since(accepted_);
    send_report(report_, line_, conn_);
    return 0;
  }

  void start_worker(bool allowed) {
    ChannelPair channel = open_channel();
    const WorkerStart start{s_, account_, groups_, allowed, accepted_};
    const int keep[] = {conn_, channel.worker.get(), lock_.get()};
    worker_ = fork_process(keep, [&start](std::span<const int> fds) {
      // A group of its own, which holds the system crontab it runs too.
      (void)::setpgid(0, 0);
      return run_worker(start, fds);
    });
    (void)::setpgid(worker_, worker_);  // whichever of the two runs first
    channel_ = std::move(channel.monitor);
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, worker_, 0)));
  }

  // The worker's next message, if it comes by the step's deadline and the
  // state accepts it; nothing ends the worker.
  std::optional<Message> next(Step step) {
    std::optional<Message> m = receive_message(channel_.get(), deadlines_.monitor_limit(step, since_));
    if (!m) return std::nullopt;
    const Function f = m->kind == Kind::RequestRead ? m->function : function_;
    const std::optional<State> after = next_state(state_, m->kind, f);
    if (!after) return std::nullopt;
    state_ = *after;
    since_ = Clock::now();
    return m;
  }

  void keep_worker() {
    since_ = accepted_;
    std::optional<Message> m = next(Step::Read);
    if (m && m->kind == Kind::RequestRead) {
      function_ = m->function;
      m = next(Step::Lock);
      if (m && m->kind == Kind::Locked) m = function_ == Function::Fetch ? give_spool_file() : run_save();
    }
    if (m && m->kind == Kind::Answered) on_answered(*m);
  }

  std::optional<Message> give_spool_file() {
    Message reply;
    try {
      std::optional<UniqueFd> fd = open_crontab(s_.spool, account_.name, account_.uid);
      // What this process is given, recorded while its worker holds the lock.
      remember_revision(fd ? fd->get() : -1);
      reply.kind = fd ? Kind::SpoolFile : Kind::NoCrontab;
      if (fd) reply.fd = std::move(*fd);
    } catch (const std::exception& e) {
      reply.kind = Kind::Failure;
      reply.text = e.what();
    }
    if (!send_message(channel_.get(), reply)) return std::nullopt;
    return next(Step::Answer);
  }

  // The revision of the crontab now (its file, when there is one, open at
  // fd; -1: none); nothing when it cannot be read.
  std::optional<std::uint64_t> revision(int fd) const {
    if (fd < 0) return revision_of(std::nullopt);
    const std::optional<std::string> file = read_bounded(fd, s_.options.max_text + WIRE_SLACK);
    if (!file) return std::nullopt;
    return revision_of(std::string_view(*file));
  }

  std::optional<std::uint64_t> revision_now() const {
    std::optional<UniqueFd> fd = open_crontab(s_.spool, account_.name, account_.uid);
    return revision(fd ? fd->get() : -1);
  }

  void remember_revision(int fd) {
    if (!peer_.start) return;
    try {
      if (std::optional<std::uint64_t> r = revision(fd); r && remember(dir_, peer_, *r))
        notes_.push_back({Priority::Warning, "the session records of " + log_value(account_.name) +
                                                 " are full: the oldest went, its save installs unchecked"});
    } catch (const std::exception& e) {
      notes_.push_back({Priority::Error, "session records of " + log_value(account_.name) + ": " + e.what()});
    }
  }

  // A save from a text that is no longer the crontab: refused, once; the
  // record then holds the crontab as it is, so the next save goes through.
  bool conflicts() {
    if (!peer_.start) return false;
    try {
      const std::optional<std::uint64_t> was = recalled(dir_, peer_);
      recorded_ = was.has_value();
      const std::optional<std::uint64_t> now = revision_now();
      if (!was || !now || *was == *now) return false;
      (void)remember(dir_, peer_, *now);
      return true;
    } catch (const std::exception& e) {
      notes_.push_back({Priority::Error, "session records of " + log_value(account_.name) + ": " + e.what()});
      return false;
    }
  }

  // The worker holds the lock: the run, with its history step.
  std::optional<Message> run_save() {
    if (conflicts()) {
      if (!send_message(channel_.get(), Message{.kind = Kind::Conflict})) return std::nullopt;
      state_ = State::Answering;
      return next(Step::Answer);
    }
    bool worker_alive = true;
    HistoryStep history = run_with_history(s_, account_, dir_, [&]() -> bool {
      if (send_message(channel_.get(), Message{.kind = Kind::Go})) {
        if (std::optional<Message> ended = next(Step::Run)) {
          // What it wrote is what this process has now, when it has a
          // record: a save without a fetch before it starts none.
          if (peer_.start) {
            try {
              if (recorded_)
                if (std::optional<std::uint64_t> r = revision_now()) (void)remember(dir_, peer_, *r);
            } catch (const std::exception& e) {
              notes_.push_back({Priority::Error, "session records of " + log_value(account_.name) + ": " + e.what()});
            }
          }
          return ended->stopped;
        }
      }
      // Stopped, gone, or saying what it may not: ended, with the system
      // crontab, before the cleanup.
      end_worker(false);
      worker_alive = false;
      return true;
    });
    std::optional<Message> m;
    if (worker_alive && send_message(channel_.get(), Message{.kind = Kind::Proceed})) m = next(Step::Answer);
    // The worker released the lock before it answered; when it did not get
    // that far, the lock is still this process's, and released here first.
    (void)::flock(lock_.get(), LOCK_UN);
    if (m && m->kind == Kind::Answered) {
      on_answered(*m);
      m.reset();
    }
    history.keep();
    kept_ = history.kept();
    notes_.insert(notes_.end(), history.notes().begin(), history.notes().end());
    return m;
  }

  void on_answered(const Message& m) {
    answered_ = true;
    line_.outcome = static_cast<std::uint8_t>(m.outcome);
    line_.bytes_in = m.bytes_in;
    line_.bytes_out = m.bytes_out;
    // The slot first, so that a client that comes again at once is not
    // counted twice; then the end of the answer.
    Report answered = line_;
    answered.kind = Report::Kind::Answered;
    send_report(report_, answered);
    (void)::shutdown(conn_, SHUT_RDWR);
  }

  // Ends the worker: one that answered is given a moment to exit; any other
  // is killed with its group at once, before it is reaped. Then reaps it and
  // whatever else is left below this process, for a moment at most.
  void end_worker(bool answered) {
    if (worker_ <= 0) return;
    bool killed = !answered;
    if (killed) kill_worker();
    Clock::time_point deadline = Clock::now() + Deadlines::GRACE;
    for (;;) {
      int status = 0;
      struct rusage usage {};
      const pid_t p = ::wait4(-1, &status, WNOHANG, &usage);
      if (p == worker_) {
        reaped_ = true;
        line_.rss_kib = usage.ru_maxrss;
      }
      if (p > 0 || (p < 0 && errno == EINTR)) continue;
      if (p < 0) return;  // nothing left
      if (Clock::now() >= deadline) {
        if (killed) return;  // what is left goes to the listener
        kill_worker();
        killed = true;
        deadline = Clock::now() + Deadlines::GRACE;
      }
      struct pollfd pfd = {reaped_ ? -1 : pidfd_.get(), POLLIN, 0};
      (void)::poll(&pfd, 1, reaped_ || !pidfd_ ? 1 : 100);
    }
  }

  void kill_worker() {
    if (reaped_) return;  // its group id may name another group by now
    // Not reaped: its pid, the group's id, cannot have been reused.
    (void)::kill(-worker_, SIGKILL);
    if (pidfd_) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  }

  const Settings& s_;
  uid_t uid_;
  Peer peer_;
  int pidfd_of_peer_;      // the peer's pidfd, when the listener took one
  bool recorded_ = false;  // a save's process had a record when its run was checked
  Clock::time_point accepted_;
  int conn_, report_;
  Deadlines deadlines_;
  Account account_{};
  std::vector<gid_t> groups_{};
  Dir state_dir_;  // the state directory, opened by the listener at start
  Dir dir_{};      // the user's directory in it
  UniqueFd lock_{};
  UniqueFd channel_{};
  UniqueFd pidfd_{};
  pid_t worker_ = -1;
  bool reaped_ = false;
  State state_ = State::Reading;
  Function function_ = Function::None;
  Clock::time_point since_{};
  bool answered_ = false;
  bool kept_ = false;          // the save's run replaced a text, now a generation
  std::vector<Note> notes_{};  // what its history step has to say
  Report line_{};              // the request's line, as it is learned
};

}  // namespace

int run_monitor(const MonitorStart& start, std::span<const int> fds) { return Monitor(start, fds).serve(); }

}  // namespace otwrapd
