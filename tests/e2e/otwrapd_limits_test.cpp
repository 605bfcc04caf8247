// The daemon's privilege boundary and limits end to end (tests/support/
// DaemonFixture.hpp), once for each system crontab: who a connection acts
// for, passed descriptors, slow, silent and greedy clients, users who kill
// what serves them, helpers that hang, parallel requests and a stop with
// requests in flight. Short timeouts (--timeout 2) keep every case to a few
// seconds.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "tests/support/DaemonTest.hpp"
#include "tests/support/RequestShapes.hpp"

namespace {

using namespace Ostrel::Test::Otwrapd;
using Ostrel::Util::UniqueFd;
namespace J = boost::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sends as a user's process: kill(1) run as that user.
int kill_as(const Bed& bed, std::string_view user, pid_t pid, const char* sig) {
  return bed.run_as(bed.user(user), {"/bin/kill", std::string("-") + sig, std::to_string(pid)}).status;
}

int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string text_of_lines(int n, std::string_view tag) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "0 * * * * /bin/echo " + std::string(tag) + " line " + std::to_string(i) + "\n";
  return s;
}

KIND_SUITE(OtwrapdBoundary);
KIND_SUITE(OtwrapdLimits);
KIND_SUITE(OtwrapdKill);
KIND_SUITE(OtwrapdParallel);
KIND_SUITE(OtwrapdStop);

// With the stand-in system crontab, which answers no probe: the kind said.
std::vector<std::string> with_kind(const Bed& bed, std::vector<std::string> args) {
  for (const std::string& a : bed.kind_option()) args.push_back(a);
  return args;
}

// ---- Who a connection acts for.

TEST_P(OtwrapdBoundary, AConnectionActsForWhoConnectedWhoeverUsesIt) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  const std::string mine = "0 * * * * /bin/true alice's\n";
  ASSERT_TRUE(is_installed(bed->save("alice", mine)));

  // Alice's connection in bob's hands: it fetches and installs alice's.
  UniqueFd c = bed->connect_as(bed->uid("alice"));
  EXPECT_TRUE(is_crontab(record(bed->exchange_on(c.get(), bed->uid("bob"), fetch_request())), mine));
  c = bed->connect_as(bed->uid("alice"));
  const std::string via_bob = "0 * * * * /bin/true installed through bob's process\n";
  EXPECT_TRUE(is_installed(record(bed->exchange_on(c.get(), bed->uid("bob"), save_request(via_bob)))));
  EXPECT_EQ(bed->text_of("alice"), via_bob);
  EXPECT_FALSE(bed->spool("bob").has_value());

  // Root's connection stays root's in alice's hands: refused.
  c = bed->connect_as(0);
  EXPECT_TRUE(is_failure(record(bed->exchange_on(c.get(), bed->uid("alice"), save_request("0 * * * * x\n")))));
  EXPECT_EQ(bed->text_of("alice"), via_bob);
}

TEST_P(OtwrapdBoundary, PassedDescriptorsAreClosedUnused) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "3"});
  const std::string marker = bed->work() + "/passed-descriptor";
  UniqueFd file(::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  // The listener forks its spare serving processes once it is idle, each with
  // a channel: count its descriptors once that has settled.
  int before = bed->daemon_descriptors();
  for (int i = 0; i < 30; ++i) {
    sleep_ms(100);
    const int now = bed->daemon_descriptors();
    if (now == before) break;
    before = now;
  }

  for (int count : {1, 253}) {
    SCOPED_TRACE(count);
    UniqueFd c = bed->connect_as(bed->uid("alice"));
    const std::vector<int> fds(static_cast<size_t>(count), file.get());
    const char f = 'F';
    ASSERT_TRUE(Ostrel::FDPass::send(c.get(), fds, &f, 1));
    // The whole request, but no end of input yet: the serving process has
    // read the descriptors and waits, so whatever it kept is visible now.
    ASSERT_TRUE(send_all(c.get(), fetch_request()));
    ASSERT_TRUE(Bed::eventually([&] { return !bed->serving(bed->uid("alice")).empty(); }));
    sleep_ms(300);
    EXPECT_EQ(bed->descriptors_to(marker), 0) << "a passed descriptor is open in the daemon or a child";
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_TRUE(is_crontab(record(read_reply(c.get())), "")) << "the request after the F byte is served";
    EXPECT_EQ(bed->descriptors_to(marker), 0);
  }
  EXPECT_TRUE(Bed::eventually([&] { return bed->daemon_descriptors() == before; }))
      << "the listening process holds " << bed->daemon_descriptors() << " descriptors, " << before << " before";
}

// ---- Slow, silent and greedy clients.

TEST_P(OtwrapdLimits, ClientsThatDoNotFinishAreFreedAfterTheTimeout) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "2"});
  const std::string request = fetch_request();
  UniqueFd silent = bed->connect_as(bed->uid("alice"));
  UniqueFd no_half_close = bed->connect_as(bed->uid("alice"));
  UniqueFd slow = bed->connect_as(bed->uid("alice"));
  const auto t0 = Clock::now();
  ASSERT_TRUE(send_all(no_half_close.get(), request));

  // Meanwhile another user is served at once.
  Reply other = bed->exchange(bed->uid("bob"), fetch_request());
  EXPECT_TRUE(is_crontab(record(other), ""));
  EXPECT_LT(other.ms, 1000);

  // One byte every 200 ms would take far longer than the timeout.
  struct Pending {
    const char* name;
    int fd;
    double closed_after = -1;
    std::string bytes{};
  };
  Pending p[] = {{"silent", silent.get()}, {"never half-closes", no_half_close.get()}, {"slow", slow.get()}};
  size_t sent = 0;
  auto open = [&] {
    return std::any_of(std::begin(p), std::end(p), [](const Pending& x) { return x.closed_after < 0; });
  };
  while (ms_since(t0) < 6'000 && open()) {
    if (sent < request.size() && p[2].closed_after < 0) {
      if (::send(slow.get(), request.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
    }
    for (Pending& x : p) {
      if (x.closed_after >= 0) continue;
      Reply r = read_reply(x.fd, 1);
      x.bytes += r.bytes;
      if (r.closed) x.closed_after = ms_since(t0);
    }
    sleep_ms(200);
  }
  for (const Pending& x : p) {
    SCOPED_TRACE(x.name);
    EXPECT_GE(x.closed_after, 1'500) << "closed before the timeout";
    EXPECT_LT(x.closed_after, 4'500) << "not closed within the timeout";
    if (!x.bytes.empty()) {
      EXPECT_TRUE(is_failure(record(x.bytes)));
    }
  }
  EXPECT_TRUE(Bed::eventually([&] { return bed->connection_processes().empty(); }))
      << "the serving processes ended: " << testing::PrintToString(bed->connection_processes());
}

TEST_P(OtwrapdLimits, OneUserCannotCrowdOutAnother) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "5"});
  // 100 connections of alice: four in service (the per-user limit), the
  // rest get a short failure record at once.
  std::vector<UniqueFd> many = bed->connect_many(bed->uid("alice"), 100);
  const auto t0 = Clock::now();
  int refused = 0, waiting = 0;
  for (UniqueFd& c : many) {
    Reply r = read_reply(c.get(), std::max(1, 2'000 - static_cast<int>(ms_since(t0))));
    if (r.closed && !r.bytes.empty()) {
      EXPECT_TRUE(is_failure(record(r)));
      ++refused;
    } else if (!r.closed) {
      ++waiting;
    }
  }
  EXPECT_EQ(waiting, 4);
  EXPECT_EQ(refused, 96);
  Reply bob = bed->exchange(bed->uid("bob"), fetch_request());
  EXPECT_TRUE(is_crontab(record(bob), ""));
  EXPECT_LT(bob.ms, 1'000) << "bob is served at once";
  many.clear();
  EXPECT_TRUE(Bed::eventually([&] { return bed->serving(bed->uid("alice")).empty(); }));
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), "")) << "alice is served again once hers are gone";
}

// Forks a process of uid (gid the same, no other groups) that keeps `held`
// connections open for seconds, silent: it reads what comes, holds on past
// the end of the answer, and connects again only once the daemon has closed
// a connection for good. It ends by itself.
pid_t flood_as(uid_t uid, int held, int seconds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  become_uid(uid);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  struct Held {
    UniqueFd fd;
    bool ended = false;  // the answer's end was read; only the hang-up is awaited
  };
  std::vector<Held> open(static_cast<std::size_t>(held));
  char buf[4096];
  while (Clock::now() < until) {
    std::vector<struct pollfd> p;
    for (Held& c : open) {
      if (!c.fd) {
        c.ended = false;
        try {
          c.fd = connect_here();
        } catch (const std::exception&) {
        }
      }
      p.push_back({c.fd ? c.fd.get() : -1, static_cast<short>(c.ended ? 0 : POLLIN), 0});
    }
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents & (POLLHUP | POLLERR)) {
        open[i].fd.reset();
      } else if (p[i].revents & POLLIN) {
        const ssize_t n = ::recv(open[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) open[i].ended = true;
        if (n < 0 && errno != EAGAIN) open[i].fd.reset();
      }
    }
  }
  ::_exit(0);
}

// Connections of uids without a password entry are refused at once and
// hold no slot while they are drained, and such uids share one quota: one
// user with many uids (a subordinate range, entered from a user namespace)
// cannot take the service from everybody else.
TEST_P(OtwrapdLimits, ManyUidsWithoutAnAccountCannotCrowdOutTheService) {
  SKIP_UNLESS_KIND();
  auto bed = started();  // --timeout 10, --max-clients 64, --max-per-user 4
  std::vector<pid_t> floods;
  for (uid_t u = 0; u < 16; ++u) floods.push_back(flood_as(5001 + u, 4, 22));
  sleep_ms(500);
  int slow = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Reply r = bed->exchange(bed->uid("bob"), fetch_request(), 3'000);
    EXPECT_TRUE(is_crontab(record(r), "")) << r.bytes;
    if (r.ms >= 1'000) ++slow;
    sleep_ms(1'000);
  }
  EXPECT_EQ(slow, 0) << "rounds in which bob waited a second or more";
  for (pid_t p : floods) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  const std::string log = bed->log();
  EXPECT_GT(count_of(log, "outcome=no-passwd"), 0) << "the monitors refused them";
  EXPECT_EQ(::kill(bed->pid(), 0), 0);
}

TEST_P(OtwrapdLimits, AllClientsTogetherAreBounded) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "5", "--max-clients", "3"});
  std::vector<UniqueFd> held;
  for (const char* u : {"alice", "alice", "bob"}) held.push_back(bed->connect_as(bed->uid(u)));
  // Each connection in service has a process of its user.
  ASSERT_TRUE(Bed::eventually(
      [&] { return bed->serving(bed->uid("alice")).size() >= 2 && !bed->serving(bed->uid("bob")).empty(); }));
  Reply carol = bed->exchange(bed->uid("carol"), fetch_request(), 2'000);
  EXPECT_TRUE(carol.closed);
  EXPECT_TRUE(is_failure(record(carol))) << "a fourth connection is turned away at once";
  EXPECT_LT(carol.ms, 1'000);
  held.pop_back();
  EXPECT_TRUE(Bed::eventually([&] { return bed->serving(bed->uid("bob")).empty(); }));
  EXPECT_TRUE(is_crontab(bed->fetch("carol"), ""));
}

TEST_P(OtwrapdLimits, ARequestTooLargeOnTheWireIsCutShort) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "5", "--max-text", "1000"});
  // More than --max-text plus 64 KiB: a failure record without reading it all.
  const std::string huge = save_request(std::string(1000 + 65536 + 200'000, '#'));
  Reply r = bed->exchange(bed->uid("alice"), huge, 5'000);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(is_failure(record(r)));
  EXPECT_LT(r.ms, 2'000) << "answered before the timeout";
  EXPECT_FALSE(bed->spool("alice").has_value());
  // A text just over --max-text but within the wire limit is a refused install.
  EXPECT_TRUE(is_refused(bed->save("alice", std::string(1001, '#'))));
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), ""));
}

// A request's bytes cost the worker that decodes them at most four times
// their size: a record of the wrong shape is refused before its value is
// built, and of env and data nothing is built but what the daemon uses.
// Each request line says the worker's peak (rss=KiB); each shape here is at
// the wire limit.
TEST_P(OtwrapdLimits, AWorkersMemoryStaysWithinFourTimesItsRequest) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "10"});
  std::vector<RequestShape> shapes = wire_limit_shapes();
  shapes.insert(shapes.begin(), RequestShape{"a fetch, the base", fetch_request()});
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_LE(shape.request.size(), kWireLimit);
    Reply r = bed->exchange(bed->uid("alice"), shape.request, 10'000);
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(r.bytes.empty()) << "answered";
  }
  EXPECT_EQ(bed->stop(), 0);
  std::vector<long> rss;
  std::istringstream in(bed->log());
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" rss=");
    if (line.find("request uid=4001") == std::string::npos || at == std::string::npos) continue;
    rss.push_back(std::atol(line.c_str() + at + 5));
  }
  ASSERT_EQ(rss.size(), shapes.size()) << bed->log();
  for (std::size_t i = 1; i < rss.size(); ++i) {
    SCOPED_TRACE(shapes[i].name);
    const long bound = rss[0] + 4 * static_cast<long>(shapes[i].request.size() / 1024);
    std::cout << "[ figures  ] " << shapes[i].name << ": " << shapes[i].request.size() << " bytes, peak " << rss[i]
              << " KiB over a base of " << rss[0] << " KiB\n";
    // AddressSanitizer keeps freed memory resident and adds its shadow: the
    // figures are not the program's there.
    if (!kUnderAddressSanitizer) {
      EXPECT_LE(rss[i], bound);
    }
  }
}

TEST_P(OtwrapdLimits, AnAnswerThatIsNeverReadHoldsNothing) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "2"});
  const std::string big = text_of_lines(8'000, "big");  // about 330 KB, more than the socket buffers hold
  ASSERT_TRUE(is_installed(bed->save("alice", big)));
  UniqueFd unread = bed->connect_as(bed->uid("alice"));
  ASSERT_TRUE(send_all(unread.get(), fetch_request()));
  ::shutdown(unread.get(), SHUT_WR);
  sleep_ms(200);
  // The same user's next requests are not held up by the unread answer.
  Reply again = bed->exchange(bed->uid("alice"), fetch_request());
  EXPECT_TRUE(is_crontab(record(again), big));
  EXPECT_LT(again.ms, 1'500);
  EXPECT_TRUE(is_installed(bed->save("alice", "0 * * * * /bin/true small\n")));
  // And the process stuck writing it is freed by the timeout.
  EXPECT_TRUE(Bed::eventually([&] { return bed->serving(bed->uid("alice")).empty(); }, 5'000));
}

// ---- Users who stop or kill what serves them.

TEST_P(OtwrapdKill, AUserWhoKillsOrStopsTheServingProcessHurtsOnlyThatRequest) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "2"});
  for (const char* sig : {"KILL", "STOP"}) {
    SCOPED_TRACE(sig);
    UniqueFd c = bed->connect_as(bed->uid("alice"));
    std::vector<pid_t> pids;
    ASSERT_TRUE(Bed::eventually([&] { return !(pids = bed->serving(bed->uid("alice"))).empty(); }));
    ASSERT_EQ(kill_as(*bed, "alice", pids.front(), sig), 0);
    const auto t0 = Clock::now();
    EXPECT_TRUE(is_crontab(bed->fetch("bob"), ""));
    EXPECT_TRUE(is_installed(bed->save("alice", "0 * * * * /bin/true after\n")));
    Reply r = read_reply(c.get(), 5'000);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(ms_since(t0), 4'000);
    EXPECT_TRUE(Bed::eventually([&] { return bed->serving(bed->uid("alice")).empty(); }))
        << "ended and reaped (a stopped one at the timeout)";
  }
  EXPECT_EQ(::kill(bed->pid(), 0), 0) << "the daemon lives";
}

// A worker its user stops is ended by its monitor at the step's deadline
// (the timeout and a second); one its user kills ends at once. Both are
// logged as aborted by their monitors, and the user is served again.
TEST_P(OtwrapdKill, WorkersTheirUserStopsOrKillsAreEndedAndLogged) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "2"});
  std::vector<UniqueFd> silent = bed->connect_many(bed->uid("alice"), 2);
  std::vector<pid_t> workers;
  ASSERT_TRUE(Bed::eventually([&] { return (workers = bed->serving(bed->uid("alice"))).size() == 2; }));
  const auto t0 = Clock::now();
  ASSERT_EQ(kill_as(*bed, "alice", workers[0], "STOP"), 0);
  ASSERT_EQ(kill_as(*bed, "alice", workers[1], "KILL"), 0);
  EXPECT_TRUE(Bed::eventually([&] { return bed->serving(bed->uid("alice")).size() == 1; }, 1'000))
      << "the killed one is gone at once";
  EXPECT_TRUE(Bed::eventually([&] { return bed->serving(bed->uid("alice")).empty(); }, 6'000));
  EXPECT_GT(ms_since(t0), 1'500) << "the stopped one lived to its deadline";
  for (UniqueFd& c : silent) EXPECT_EQ(read_reply(c.get(), 2'000).bytes, "") << "closed unanswered";
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), ""));
  EXPECT_TRUE(is_installed(bed->save("alice", "0 * * * * /bin/true\n")));
  EXPECT_TRUE(Bed::eventually([&] { return bed->descendants().empty(); })) << "idle: the listener alone";
  EXPECT_EQ(bed->stop(), 0);
  const std::string log = bed->log();
  EXPECT_EQ(count_of(log, "uid=" + std::to_string(bed->uid("alice")) + " user=alice function=- outcome=aborted"), 2)
      << log;
}

// The pid of a process in the innermost PID namespace it is in.
pid_t ns_pid_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream f(line.substr(6));
    pid_t last = -1;
    for (pid_t p; f >> p;) last = p;
    return last;
  }
  return -1;
}

// The PID namespace a process is in (its inode), 0 when it is gone.
ino_t pid_namespace_of(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &st) == 0 ? st.st_ino : 0;
}

// A process of uid that leads a process group of its own and waits, made in
// the PID namespace of member with the pid wanted there (the namespace's
// last pid set just below it): its pid here, or -1.
pid_t process_with_pid(pid_t member, pid_t wanted, uid_t uid) {
  const pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    UniqueFd ns(::open(("/proc/" + std::to_string(member) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t inner = ::fork();  // the first process here in that namespace
    if (inner < 0) ::_exit(3);
    if (inner == 0) {
      {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << wanted - 1;
      }
      const pid_t waiting = ::fork();
      if (waiting == 0) {
        if (::setpgid(0, 0) != 0) ::_exit(4);
        become_uid(uid);
        ::alarm(30);  // never outlives the test for long, whatever happens to it
        for (;;) ::pause();
      }
      ::_exit(waiting == wanted ? 0 : 5);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Found here by its pid there, in that namespace: another test's daemon
  // (the other kind's, run alongside) has a namespace of its own with the
  // same small pids.
  const ino_t ns = pid_namespace_of(member);
  for (pid_t candidate : Bed::pids_of_uid(uid))
    if (ns_pid_of(candidate) == wanted && pid_namespace_of(candidate) == ns) return candidate;
  return -1;
}

// Reaped: not even a zombie holds the pid any more.
bool gone(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// A monitor whose worker died in a run ends the worker's process group only
// while the worker is not reaped, and cleans up under the user's lock,
// which it still holds: when the worker's pid is reused by another user's
// process group before anyone else may take the lock, that group is left
// alone. The daemon runs as the first process of a PID namespace of its
// own, where the test gives the pid to the process it wants.
TEST_P(OtwrapdKill, AWorkersGroupIsEndedOnlyWhileTheWorkerIsNotReaped) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  const std::string stuck = bed.install("stuck_crontab", "stuck-crontab");
  UniqueFd host_pids(::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(host_pids);
  ASSERT_EQ(::unshare(CLONE_NEWPID), 0) << std::strerror(errno);
  bed.start(with_kind(bed, {"--timeout", "10", "--crontab", stuck}));
  ASSERT_EQ(::setns(host_pids.get(), CLONE_NEWPID), 0) << std::strerror(errno);

  UniqueFd c = bed.connect_as(bed.uid("alice"));
  ASSERT_TRUE(send_all(c.get(), save_request("0 * * * * /bin/true\n")));
  ::shutdown(c.get(), SHUT_WR);
  pid_t worker = -1;
  ASSERT_TRUE(Bed::eventually([&] {
    for (pid_t p : bed.serving(bed.uid("alice")))
      if (Bed::program_of(p) != stuck) worker = p;
    return worker > 0 && bed.spool_listing().starts_with(bed.leftover_prefix());
  })) << "the worker runs the system crontab, which hangs";
  const pid_t there = ns_pid_of(worker);
  ASSERT_GT(there, 1);

  // A root process waits for alice's lock, as her next request would.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    ::alarm(30);
    UniqueFd lock(::open((bed.state_dir() + "/alice/.lock").c_str(), O_RDONLY | O_CLOEXEC));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) ::_exit(1);
    char byte = 'L';
    if (::write(locked[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);

  ASSERT_EQ(kill_as(bed, "alice", worker, "KILL"), 0);
  struct pollfd p = {locked[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5'000), 1) << "the lock was let go";
  EXPECT_EQ(bed.spool_listing(), "") << "cleaned up before the lock was let go";
  ASSERT_TRUE(Bed::eventually([&] { return gone(worker); })) << "the worker is reaped";
  // Bob's process group takes the worker's number while the lock is held.
  const pid_t bobs = process_with_pid(bed.pid(), there, bed.uid("bob"));
  ASSERT_GT(bobs, 0) << "a process of bob's with pid " << there << " in the daemon's namespace";
  ASSERT_EQ(::getpgid(bobs), bobs);
  ASSERT_EQ(::write(release[1], "R", 1), 1);
  ::close(release[1]);
  ::close(locked[0]);
  ::waitpid(waiter, nullptr, 0);

  // Whatever acts for alice's request has acted once its monitor is gone.
  EXPECT_TRUE(Bed::eventually([&] {
    const std::vector<pid_t> left = bed.descendants();
    return left == std::vector<pid_t>{bobs};
  })) << testing::PrintToString(bed.descendants());
  sleep_ms(300);
  EXPECT_TRUE(alive(bobs)) << "bob's process group was signalled by a number that was no longer alice's";
  EXPECT_EQ(read_reply(c.get(), 2'000).bytes, "") << "alice's request ended unanswered";
  ::kill(bobs, SIGKILL);
  EXPECT_EQ(bed.stop(), 0);
}

TEST_P(OtwrapdKill, AHelperThatHangsOrIsKilledLeavesNothingInTheSpool) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  const std::string stuck = bed.install("stuck_crontab", "stuck-crontab");
  bed.start(with_kind(bed, {"--timeout", "2", "--crontab", stuck}));

  // Past the timeout: killed, a failure record with the wait status.
  const auto t0 = Clock::now();
  UniqueFd hanging = bed.connect_as(bed.uid("alice"));
  ASSERT_TRUE(send_all(hanging.get(), save_request("0 * * * * /bin/true\n")));
  ::shutdown(hanging.get(), SHUT_WR);
  sleep_ms(300);
  // Meanwhile another user is served at once; alice's next request waits
  // for hers to end (one request of a user at a time).
  Reply bob = bed.exchange(bed.uid("bob"), fetch_request());
  EXPECT_TRUE(is_crontab(record(bob), ""));
  EXPECT_LT(bob.ms, 1'000);
  Reply second = bed.exchange(bed.uid("alice"), fetch_request(), 8'000);
  EXPECT_GT(ms_since(t0), 1'500) << "the second request of alice did not wait";
  const J::object second_answer = record(second);
  EXPECT_TRUE(is_crontab(second_answer, "") || is_failure(second_answer)) << "served after, or busy";
  Reply r = read_reply(hanging.get(), 8'000);
  EXPECT_LT(ms_since(t0), 5'000);
  J::object a = record(r);
  EXPECT_TRUE(is_failure(a));
  EXPECT_TRUE(truthy(a, "exit_code")) << J::serialize(a);
  EXPECT_EQ(bed.spool_listing(), "") << "the half-written temporary file is removed";

  // Killed by the user: the same, and what it ran with was only its own.
  UniqueFd c = bed.connect_as(bed.uid("alice"));
  ASSERT_TRUE(send_all(c.get(), save_request("0 * * * * /bin/true\n")));
  ::shutdown(c.get(), SHUT_WR);
  pid_t helper = -1;
  ASSERT_TRUE(Bed::eventually([&] {
    for (pid_t p : bed.serving(bed.uid("alice")))
      if (Bed::program_of(p) == stuck) helper = p;
    return helper > 0 && bed.spool_listing().starts_with(bed.leftover_prefix());
  }));
  std::vector<std::string> fds = Bed::descriptors_of(helper);
  EXPECT_EQ(fds.size(), 3u) << "only its standard streams: " << testing::PrintToString(fds);
  std::vector<std::string> env = Bed::environment_of(helper);
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"}));
  ASSERT_EQ(kill_as(bed, "alice", helper, "KILL"), 0);
  a = record(read_reply(c.get(), 5'000));
  EXPECT_TRUE(is_failure(a));
  EXPECT_EQ(a.contains("exit_code") ? J::serialize(a.at("exit_code")) : "", "9") << "the wait status of SIGKILL";
  EXPECT_EQ(bed.spool_listing(), "");
}

// ---- Many at once.

TEST_P(OtwrapdParallel, TwentyInstallsOfOneUserEndWithOneWholeText) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--max-per-user", "20", "--history", "20"});
  std::vector<std::string> texts;
  std::vector<std::pair<uid_t, std::string>> requests;
  for (int i = 0; i < 20; ++i) {
    texts.push_back(text_of_lines(200, std::string(i < 10 ? "writer-0" : "writer-") + std::to_string(i)));
    requests.emplace_back(bed->uid("alice"), save_request(texts.back()));
  }
  for (const Reply& r : bed->exchange_all(requests)) EXPECT_TRUE(is_installed(record(r)));
  const std::string now = bed->text_of("alice").value_or("");
  EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end()) << "one writer's whole text";
  EXPECT_EQ(bed->system_list("alice"), now);
  // Every replaced text was whole too: 19 generations, each a writer's size,
  // and each the text its run replaced: with the one left in the spool, every
  // writer's text exactly once.
  auto writer = [](std::string_view text) {
    const std::size_t at = text.find("writer-");
    return at == std::string_view::npos ? std::string() : std::string(text.substr(at, 9));
  };
  std::multiset<std::string> writers{writer(now)};
  Outcome h = bed->otwrapd({"history", "alice"});
  std::istringstream in(h.out);
  int generations = 0;
  for (std::string line; std::getline(in, line); ++generations) {
    std::istringstream f(line);
    long gen;
    std::string time;
    size_t size = 0;
    f >> gen >> time >> size;
    EXPECT_EQ(size, texts.front().size()) << line;
    writers.insert(writer(line));
  }
  EXPECT_EQ(generations, 19) << h.out << h.err;
  std::multiset<std::string> all;
  for (const std::string& t : texts) all.insert(writer(t));
  EXPECT_EQ(writers, all) << h.out;
  EXPECT_EQ(bed->spool_listing(), "alice\n");
}

// Requests waiting for their user's lock get it in the order they asked,
// each as soon as the one before lets it go: four saves that wait behind a
// held lock run in their order, so the history holds each text the next
// one replaced.
TEST_P(OtwrapdParallel, WaitersTakeTheLockInTheOrderTheyAsked) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--timeout", "10", "--max-per-user", "8"});
  ASSERT_TRUE(is_installed(bed->save("alice", text_of_lines(1, "first"))));
  UniqueFd held(::open((bed->state_dir() + "/alice/.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  std::vector<UniqueFd> waiting;
  const char* const tags[] = {"w1", "w2", "w3", "w4"};
  for (const char* tag : tags) {
    waiting.push_back(bed->connect_as(bed->uid("alice")));
    ASSERT_TRUE(send_all(waiting.back().get(), save_request(text_of_lines(1, tag))));
    ::shutdown(waiting.back().get(), SHUT_WR);
    sleep_ms(110);  // its worker has read it and waits for the lock
  }
  held.reset();
  for (UniqueFd& c : waiting) EXPECT_TRUE(is_installed(record(read_reply(c.get()))));
  EXPECT_EQ(bed->text_of("alice"), text_of_lines(1, "w4"));
  Outcome h = bed->otwrapd({"history", "alice"});
  std::vector<std::string> replaced;
  std::istringstream in(h.out);
  for (std::string line; std::getline(in, line);) replaced.push_back(line.substr(line.find("/bin/echo ") + 10));
  EXPECT_EQ(replaced, (std::vector<std::string>{"first line 0", "w1 line 0", "w2 line 0", "w3 line 0"})) << h.out;
}

TEST_P(OtwrapdParallel, AnIdleDaemonIsOneProcess) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  EXPECT_TRUE(bed->descendants().empty()) << "nothing forked ahead";
  std::vector<std::pair<uid_t, std::string>> fetches;
  for (const User& u : bed->users())
    if (u.name.starts_with("u")) fetches.emplace_back(u.uid, fetch_request());
  for (int round = 0; round < 3; ++round)
    for (const Reply& r : bed->exchange_all(fetches)) EXPECT_TRUE(is_crontab(record(r), "")) << r.bytes;
  EXPECT_TRUE(Bed::eventually([&] { return bed->descendants().empty(); }))
      << "left: " << testing::PrintToString(bed->descendants());
}

TEST_P(OtwrapdParallel, ManyUsersAtOnceAllSucceed) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  std::vector<std::pair<uid_t, std::string>> saves, fetches;
  std::vector<std::string> names;
  for (const User& u : bed->users())
    if (u.name.starts_with("u")) {
      names.push_back(u.name);
      saves.emplace_back(u.uid, save_request(text_of_lines(20, u.name)));
      fetches.emplace_back(u.uid, fetch_request());
    }
  ASSERT_EQ(names.size(), 16u);
  for (const Reply& r : bed->exchange_all(saves)) EXPECT_TRUE(is_installed(record(r)));
  std::vector<Reply> got = bed->exchange_all(fetches);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(is_crontab(record(got[i]), text_of_lines(20, names[i])));
    EXPECT_EQ(bed->text_of(names[i]), text_of_lines(20, names[i]));
  }
}

TEST_P(OtwrapdParallel, ARequestThatHasEndedNoLongerCountsAgainstItsUser) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--max-per-user", "1"});
  // Sixteen users, each fetching one request after the other: none of them
  // ever has two connections open, so none may hear "too many", even with
  // one request each in service at most.
  std::vector<pid_t> clients;
  for (const User& u : bed->users()) {
    if (!u.name.starts_with("u")) continue;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const gid_t gid = u.uid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(u.uid) != 0) ::_exit(255);
      const std::string request = fetch_request();
      int turned_away = 0;
      for (int i = 0; i < 100; ++i) {
        try {
          UniqueFd c = connect_here();
          send_all(c.get(), request);
          ::shutdown(c.get(), SHUT_WR);
          if (read_reply(c.get()).bytes.find("\"crontab\"") == std::string::npos) ++turned_away;
        } catch (const std::exception&) {
          ++turned_away;
        }
      }
      ::_exit(std::min(turned_away, 100));
    }
    clients.push_back(pid);
  }
  int turned_away = 0;
  for (pid_t pid : clients) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    turned_away += WEXITSTATUS(status);
  }
  EXPECT_EQ(turned_away, 0) << "of 1,600 sequential fetches by 16 users, answered with a failure record";
}

TEST_P(OtwrapdStop, SigtermOrSigintServesEveryRequestInFlight) {
  SKIP_UNLESS_KIND();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto bed = started({"--timeout", "5", "--max-per-user", "24"});
    // Answered before the stop: not in service, not counted in its line.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(is_crontab(bed->fetch("bob"), ""));
    std::vector<UniqueFd> inflight;
    std::vector<std::string> requests, names;
    for (int i = 1; i <= 8; ++i) {
      names.push_back("u0" + std::to_string(i));
      requests.push_back(save_request(text_of_lines(10, names.back())));
      inflight.push_back(bed->connect_as(bed->uid(names.back())));
      ASSERT_TRUE(send_all(inflight.back().get(), requests.back().substr(0, requests.back().size() / 2)));
    }
    // And a burst of one user's saves, whose runs all start after the stop
    // began.
    std::vector<UniqueFd> burst = bed->connect_many(bed->uid("alice"), 8);
    std::vector<std::string> burst_requests, burst_texts;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      burst_texts.push_back(text_of_lines(10, "alice-" + std::to_string(i)));
      burst_requests.push_back(save_request(burst_texts.back()));
      ASSERT_TRUE(send_all(burst[i].get(), burst_requests[i].substr(0, burst_requests[i].size() / 2)));
    }
    // Every one of them accepted and in service.
    ASSERT_TRUE(Bed::eventually([&] {
      return std::all_of(names.begin(), names.end(),
                         [&](const std::string& n) { return !bed->serving(bed->uid(n)).empty(); }) &&
             bed->serving(bed->uid("alice")).size() == burst.size();
    }));
    const pid_t daemon = bed->pid();
    ASSERT_EQ(::kill(daemon, sig), 0);
    sleep_ms(200);
    // A connection after the stop began is not served: refused, or closed
    // unanswered once the in-flight ones are done.
    std::optional<UniqueFd> late;
    try {
      late = bed->connect_as(bed->uid("alice"));
      send_all(late->get(), fetch_request());
      ::shutdown(late->get(), SHUT_WR);
    } catch (const Ostrel::Util::SysError&) {
    }
    for (size_t i = 0; i < inflight.size(); ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_TRUE(send_all(inflight[i].get(), std::string_view(requests[i]).substr(requests[i].size() / 2)));
      ::shutdown(inflight[i].get(), SHUT_WR);
    }
    for (size_t i = 0; i < burst.size(); ++i) {
      ASSERT_TRUE(send_all(burst[i].get(), std::string_view(burst_requests[i]).substr(burst_requests[i].size() / 2)));
      ::shutdown(burst[i].get(), SHUT_WR);
    }
    for (size_t i = 0; i < inflight.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_TRUE(is_installed(record(read_reply(inflight[i].get()))));
      EXPECT_EQ(bed->text_of(names[i]), text_of_lines(10, names[i]));
    }
    for (UniqueFd& c : burst) EXPECT_TRUE(is_installed(record(read_reply(c.get()))));
    const std::string last = bed->text_of("alice").value_or("");
    EXPECT_NE(std::find(burst_texts.begin(), burst_texts.end(), last), burst_texts.end()) << last;
    if (late) {
      Reply r = read_reply(late->get(), 6'000);
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(r.bytes, "") << "closed unanswered";
    }
    EXPECT_EQ(bed->stop(sig, 8'000), 0) << "exit 0 after serving them";
    EXPECT_NE(bed->log().find("stopping: serving the 16 connection(s) in service to the end"), std::string::npos)
        << bed->log();
  }
}

}  // namespace
