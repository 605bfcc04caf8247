// A world for end-to-end runs of the real daemon (otwrapd) with the real
// Debian system crontab, inside a private mount namespace that the test
// process itself enters for the life of the Bed and leaves again afterwards:
//
//   /etc                      an overlay (the host's /etc below, a tmpfs above),
//                             so a case may write /etc/cron.allow and
//                             /etc/cron.deny; /etc/passwd, /etc/group and
//                             /etc/shadow are bind-mounted fixture files
//                             holding root, the crontab group and the users;
//                             /etc/nsswitch.conf looks in the files alone
//   /usr/local                a tmpfs: the command at /usr/local/bin/crontab,
//                             the scripted editor at /usr/local/bin/scripted-ed
//                             (its script in WORK/editor), and
//                             /usr/local/ostrel/var (itself a tmpfs) for the
//                             daemon's socket
//   /var/spool/cron           a tmpfs with crontabs root:crontab 1730, as
//                             Debian makes it
//   /var/tmp                  a tmpfs, mode 1777 (the edit's temporary file)
//   WORK                      a tmpfs over a fresh directory under /tmp: the
//                             state directory, the homes, the daemon's log
//
// The users (password entries, each with a group of its own):
//   alice bob dave  uids 4001, 4002, 4004, login shell /usr/local/bin/dallow
//   carol           uid 4003, login shell /bin/bash (an ordinary user)
//   u01 ... u16     uids 4101 ... 4116, restricted
// and uid 4999 has no password entry.
//
// Clients connect as a user: a forked child takes the user's uid, gid and
// groups, connects and hands the connected socket back, so the kernel
// reports the user for the connection (SO_PEERCRED is taken at connect time)
// while the test drives the bytes itself.
//
//   if (auto why = Bed::skip_reason(OSTREL_BUILD_DIR)) GTEST_SKIP() << *why;
//   Bed bed(OSTREL_BUILD_DIR);
//   bed.start({"--timeout", "2"});
//   auto answer = bed.record(bed.exchange(bed.uid("alice"), fetch_request()));
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "tests/support/FixtureDir.hpp"

namespace Ostrel::Test::Otwrapd {

inline constexpr std::string_view kSocket = Wrap::Protocol::SOCKET_PATH;
inline constexpr std::string_view kSocketDir = "/usr/local/ostrel/var";
inline constexpr std::string_view kSpool = "/var/spool/cron/crontabs";
inline constexpr std::string_view kSystemCrontab = "/usr/bin/crontab";
inline constexpr std::string_view kCommand = "/usr/local/bin/crontab";
inline constexpr uid_t kNoEntryUid = 4999;

struct User {
  std::string name;
  uid_t uid;
  std::string shell;
  std::string home;
};

// A finished program: exit status (128 + signal when killed, -1 on timeout).
struct Outcome {
  int status = -1;
  std::string out{};
  std::string err{};
};

// What came back on a connection.
struct Reply {
  std::string bytes{};
  bool closed = false;  // end of input (or a reset) was seen before the deadline
  int error = 0;        // errno of a failed read (ECONNRESET), else 0
  double ms = 0;        // from the last byte written to the end of the reply
};

// Request texts as the command writes them (the protocol component).
std::string fetch_request(std::vector<std::pair<std::string, std::string>> env = {});
std::string save_request(std::string_view crontab, std::vector<std::pair<std::string, std::string>> env = {});

// The answer as a JSON object (bytes that are not UTF-8 allowed); when it is
// not one, a test failure saying so and the empty object.
boost::json::object record(const Reply& reply);
boost::json::object record(std::string_view bytes);
// A member of a record as a text ("" when missing or not a text).
std::string text(const boost::json::object& o, std::string_view key);
bool truthy(const boost::json::object& o, std::string_view key);

// The answers' shapes (docs/protocol.md), as gtest predicates.
testing::AssertionResult is_crontab(const boost::json::object& answer, std::string_view crontab);
testing::AssertionResult is_installed(const boost::json::object& answer);
testing::AssertionResult is_refused(const boost::json::object& answer);  // the inner statusmsg is the reason
testing::AssertionResult is_denied(const boost::json::object& answer);
testing::AssertionResult is_failure(const boost::json::object& answer);  // status false, error true, a statusmsg
// The inner statusmsg of an install answer.
std::string reason(const boost::json::object& answer);
// The spool file's text after the three header lines the system crontab
// writes; nothing when the file does not start with that header.
std::optional<std::string> after_header(std::string_view spool);

// A connection to the daemon's socket made by this process as it is; throws
// Util::SysError when connect fails.
Util::UniqueFd connect_here();

// Reads until end of input or the deadline.
Reply read_reply(int fd, int timeout_ms = 10'000);
// Writes all of bytes (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);
// In a forked child: becomes uid for good (gid the same, no other groups),
// or ends the child with status 125.
void become_uid(uid_t uid);

class Bed {
 public:
  // Why this host cannot make the world (not root, no mount namespace, no
  // overlay, the system crontab or a built program missing), or nothing.
  static std::optional<std::string> skip_reason(const std::string& build_dir);

  explicit Bed(std::string build_dir);
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  const User& user(std::string_view name) const;
  uid_t uid(std::string_view name) const { return user(name).uid; }
  const std::vector<User>& users() const { return users_; }
  const std::string& work() const { return work_.path(); }
  std::string state_dir() const { return work_.path() + "/state"; }
  gid_t crontab_gid() const { return crontab_gid_; }
  // A copy of a built program at /usr/local/libexec/NAME, root-owned, group
  // crontab, with this mode (02755: setgid as the system crontab is).
  std::string install(std::string_view program, std::string_view name, unsigned mode = 02755) const;

  // Starts the daemon and waits until it listens: standalone (it binds the
  // socket), or under systemd-socket-activate with a notification socket
  // (the activator listens and starts the daemon on the first connection).
  // The Bed adds --state-dir WORK/state before args unless args name
  // --state-dir. Throws when it does not come up.
  void start(std::vector<std::string> args = {});
  void start_activated(std::vector<std::string> args = {});
  // Sends sig and waits at most timeout_ms: the exit status, -1 when it had
  // to be killed.
  int stop(int sig = 15, int timeout_ms = 10'000);
  pid_t pid() const { return daemon_; }
  std::string log() const;      // the daemon's standard error so far
  std::string notifications();  // the datagrams to NOTIFY_SOCKET so far

  // The daemon program run to its end as root with these arguments (and the
  // state directory option unless args name one): history, restore, the
  // refusals to start.
  Outcome otwrapd(std::vector<std::string> args, int timeout_ms = 10'000) const;
  // A program run as the user, in the home directory, with standard input
  // stdin_text and the environment PATH=/usr/bin:/bin, HOME, LOGNAME and env.
  // The file run is argv[0] unless program names another.
  Outcome run_as(const User& u, std::vector<std::string> argv, std::string_view stdin_text = "",
                 std::vector<std::string> env = {}, int timeout_ms = 20'000, std::string program = {}) const;
  // The project's crontab command, as the user, invoked as "crontab".
  Outcome crontab(std::string_view user, std::vector<std::string> args, std::string_view stdin_text = "",
                  std::vector<std::string> env = {}) const {
    args.insert(args.begin(), "crontab");
    return run_as(this->user(user), std::move(args), stdin_text, std::move(env), 20'000, std::string(kCommand));
  }

  // Connections made by a process that has become the uid (any uid, with or
  // without a password entry; gid = uid). Retries while nobody listens yet.
  Util::UniqueFd connect_as(uid_t uid) const;
  std::vector<Util::UniqueFd> connect_many(uid_t uid, int n) const;
  // Connect as uid, write bytes, half-close, read the reply.
  Reply exchange(uid_t uid, std::string_view bytes, int timeout_ms = 10'000) const;
  // Many at once: every connection is made and written first, then all
  // replies are read together. Replies in the order of the requests.
  std::vector<Reply> exchange_all(const std::vector<std::pair<uid_t, std::string>>& requests,
                                  int timeout_ms = 20'000) const;
  // The exchange on a connection someone else made, done by a process of
  // process_uid (the connection handed on to another user's process).
  Reply exchange_on(int fd, uid_t process_uid, std::string_view bytes, int timeout_ms = 10'000) const;
  boost::json::object fetch(std::string_view user) const { return record(exchange(uid(user), fetch_request())); }
  boost::json::object save(std::string_view user, std::string_view text) const {
    return record(exchange(uid(user), save_request(text)));
  }

  // The user's spool file (raw, header included), or nothing.
  std::optional<std::string> spool(std::string_view user) const;
  // The spool file's text as the system shows it (`crontab -l` of the user),
  // empty when there is none.
  std::string system_list(std::string_view user) const;
  // A spool file written directly (for the fetch's file rules).
  void put_spool(std::string_view name, std::string_view content, uid_t owner, unsigned mode = 0600) const;
  // Names in the spool directory, sorted, one a line.
  std::string spool_listing() const;

  // Makes a system directory writable for the case: an overlay with the
  // host's directory below and a tmpfs of the Bed above.
  void overlay(const std::string& dir) const;

  // Files of /etc in the overlay: written (mode 0644 unless told) or removed.
  void etc(std::string_view name, std::string_view content, unsigned mode = 0644) const;
  void remove_etc(std::string_view name) const;

  // The daemon's descendants (the serving processes and their helpers).
  std::vector<pid_t> descendants() const;
  // The processes of connections: every descendant, since an idle daemon
  // is one process.
  std::vector<pid_t> connection_processes() const { return descendants(); }
  // Every process of the host running as this uid (real uid).
  static std::vector<pid_t> pids_of_uid(uid_t uid);
  // Descendants running as this uid.
  std::vector<pid_t> serving(uid_t uid) const;
  // Open descriptors of the daemon and its descendants whose target
  // (readlink of /proc/PID/fd/N) is this text.
  int descriptors_to(std::string_view target) const;
  // Open descriptors of the daemon itself.
  int daemon_descriptors() const;
  // What /proc shows of a process: its descriptors' targets, its
  // environment (NAME=value entries), its program.
  static std::vector<std::string> descriptors_of(pid_t pid);
  static std::vector<std::string> environment_of(pid_t pid);
  static std::string program_of(pid_t pid);
  // Waits until pred holds (polling), at most timeout_ms; whether it held.
  template <class Pred>
  static bool eventually(Pred pred, int timeout_ms = 5'000);

  // A program of the build directory.
  std::string built(std::string_view name) const { return build_dir_ + "/" + std::string(name); }

 private:
  void build_world(const std::string& command, const std::string& editor);
  void spawn_daemon(std::vector<std::string> argv);
  void wait_listening(int timeout_ms);

  std::string build_dir_;
  FixtureDir work_;
  std::vector<User> users_;
  gid_t crontab_gid_ = 0;
  Util::UniqueFd host_ns_;
  Util::UniqueFd notify_;
  std::string notified_;
  pid_t daemon_ = -1;
};

void sleep_ms(int ms);

template <class Pred>
bool Bed::eventually(Pred pred, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (pred()) return true;
    sleep_ms(10);
  }
  return pred();
}

}  // namespace Ostrel::Test::Otwrapd
