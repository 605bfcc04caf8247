/*
 * Handles one crontab request from reading it to answering it, in a process that has first
 * switched to the caller's account. run_worker makes that switch, then Worker::serve reads the
 * request, hands it to fetch or save, and sends the result through finish. Both operations take
 * the user's lock before they ask the monitor over channel_. The order of messages matters there:
 * Locked and RunEnded each wait for one reply, while RequestRead and Answered wait for none. The
 * lock is given up before the answer is written, so a slow client does not hold up the user's next
 * request.
 */
#include "otwrapd/Worker.hpp"

#include <sys/file.h>

#include <optional>

#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/Channel.hpp"
#include "otwrapd/Deadlines.hpp"
#include "otwrapd/History.hpp"
#include "otwrapd/Log.hpp"
#include "otwrapd/Request.hpp"
#include "otwrapd/Run.hpp"
#include "otwrapd/Spool.hpp"

namespace otwrapd {

namespace json = boost::json;
namespace Protocol = Ostrel::Wrap::Protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view CONFLICT_WORDS =
    "your crontab was changed by another session since this command read it; nothing was installed. Run the "
    "command again (crontab -e: edit again and save to replace the other change).";

struct Answer {
  json::object record{};
  Outcome outcome = Outcome::Failed;
};

class Worker {
 public:
  Worker(const WorkerStart& w, std::span<const int> fds)
      : s_(w.settings),
        account_(w.account),
        allowed_(w.allowed),
        accepted_(w.accepted),
        conn_(fds[0]),
        channel_(fds[1]),
        lock_(fds[2]),
        deadlines_(Deadlines::from(w.settings.options.timeout_seconds)) {}

  int serve() {
    // This limit counts from accepted_, so time spent before the worker started is taken off it;
    // the answer's limit in finish starts afresh.
    ReadRequest r = read_crontab_request(conn_, s_.options.max_text, accepted_ + deadlines_.worker_limit(Step::Read));
    function_ = r.function;
    bytes_in_ = r.bytes_in;
    if (r.failure) return finish({std::move(*r.failure), r.outcome});
    Message read{.kind = Kind::RequestRead, .function = function_};
    (void)send_message(channel_, read);
    // Checked after the read, so a denied caller still gets a record and the monitor is still sent
    // RequestRead.
    if (!allowed_)
      return finish(
          {Protocol::denied_record("You (" + account_.name + ") are not allowed to use this program (crontab)"),
           Outcome::Denied});
    Answer a;
    try {
      // Anything other than Fetch is treated as a save, so a new Function value needs its own case
      // here.
      a = function_ == Function::Fetch ? fetch() : save(r.data);
    } catch (const std::exception& e) {
      // fetch or save may have thrown with the lock held; unlocking when it is not held does no
      // harm.
      unlock();
      a = failed(e.what());
    }
    return finish(std::move(a));
  }

 private:
  int milliseconds(Step step) const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.worker_limit(step)).count());
  }
  // The monitor answers at once; one that does not is given up on by then.
  Clock::time_point reply_deadline() const { return Clock::now() + deadlines_.timeout + Deadlines::GRACE; }

  static Answer failed(std::string_view why) { return {Protocol::failure_record(why), Outcome::Failed}; }
  static Answer no_monitor() { return failed("the daemon's privileged side did not answer"); }
  Answer busy() const {
    return {Protocol::failure_record("the crontab of " + account_.name + " is busy with another request; try again"),
            Outcome::Busy};
  }

  bool lock() { return take_lock(lock_, milliseconds(Step::Lock)); }
  // Before the answer goes out: an answer that is never read holds nothing.
  void unlock() { (void)::flock(lock_, LOCK_UN); }

  std::optional<Message> ask(Kind kind) {
    if (!send_message(channel_, Message{.kind = kind, .function = function_})) return std::nullopt;
    return receive_message(channel_, reply_deadline());
  }

  Answer fetch() {
    if (!lock()) return busy();
    std::optional<Message> m = ask(Kind::Locked);
    unlock();
    if (!m) return no_monitor();
    if (m->kind == Kind::NoCrontab)
      return {Protocol::crontab_record("no crontab for " + account_.name, ""), Outcome::Ok};
    if (m->kind == Kind::Failure) return failed(m->text);
    if (m->kind != Kind::SpoolFile) return no_monitor();
    // The lock is already released, but the descriptor stays tied to the file the monitor sent, so
    // putting another file under the spool name does not change what is read.
    std::optional<std::string> file = read_bounded(m->fd.get(), s_.options.max_text + WIRE_SLACK);
    if (!file)
      return {Protocol::failure_record("the crontab of " + account_.name + " is larger than " +
                                       std::to_string(s_.options.max_text) + " bytes"),
              Outcome::TooLarge};
    return {
        Protocol::crontab_record("the crontab of " + account_.name, skip_header(*file, rules_of(s_.kind).header_lines)),
        Outcome::Ok};
  }

  Answer save(const json::value& data) {
    // The text is checked before the lock is taken, so a bad one never waits for another request.
    SaveText t = save_text(data, s_.options.max_text);
    if (t.failure) return {std::move(*t.failure), t.outcome};
    if (!lock()) return busy();
    std::optional<Message> go = ask(Kind::Locked);
    if (!go || go->kind != Kind::Go) {
      unlock();
      if (go && go->kind == Kind::Conflict)
        return {Protocol::refused_install_record("the crontab was not installed", CONFLICT_WORDS), Outcome::Conflict};
      return go && go->kind == Kind::Failure ? failed(go->text) : no_monitor();
    }
    RunResult run;
    try {
      // Caught here rather than in serve, so a run that threw still reports RunEnded, and the lock
      // stays held until the monitor has replied or the wait is over.
      run.outcome = install_text(s_.kind, s_.program, account_.name, t.text, milliseconds(Step::Run));
    } catch (const std::exception& e) {
      run.failure = e.what();
    }
    // The monitor's history step runs while the lock is still held; its
    // answer is awaited, but the run's answer stands either way.
    if (send_message(channel_, Message{.kind = Kind::RunEnded, .function = function_, .stopped = stopped(run)}))
      (void)receive_message(channel_, reply_deadline());
    unlock();
    RunAnswer a = answer_of(run, account_.name, s_.options.timeout_seconds);
    return {std::move(a.record), a.outcome};
  }

  int finish(Answer a) {
    const std::size_t out =
        write_answer(conn_, Protocol::encode_answer(a.record), Clock::now() + deadlines_.worker_limit(Step::Answer));
    // The monitor closes the connection once it knows: by the time the
    // client sees the end of the answer, its slot is given back.
    (void)send_message(channel_, Message{.kind = Kind::Answered,
                                         .function = function_,
                                         .outcome = a.outcome,
                                         .bytes_in = bytes_in_,
                                         .bytes_out = out});
    // Zero even for a denied or failed request: the outcome goes to the monitor in Answered, not
    // in the exit status.
    return 0;
  }

  // References to what WorkerStart refers to, so those objects must outlive the Worker.
  const Settings& s_;
  const Account& account_;
  bool allowed_;
  Clock::time_point accepted_;
  int conn_, channel_, lock_;
  Deadlines deadlines_;
  Function function_ = Function::None;
  std::size_t bytes_in_ = 0;
};

}  // namespace

int run_worker(const WorkerStart& start, std::span<const int> fds) {
  try {
    // This must succeed before the Worker is built. A failure ends with status 3 and no answer,
    // where serve returns 0.
    become(start.account, start.groups);
  } catch (const std::exception& e) {
    // Nothing was read; the monitor closes the connection unanswered.
    log(Priority::Error, "cannot become " + log_value(start.account.name) + ": " + e.what());
    return 3;
  }
  return Worker(start, fds).serve();
}

}  // namespace otwrapd
