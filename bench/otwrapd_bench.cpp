// The real daemon against the system crontab it drives: the four goals of
// its process model and two of its limits under load (the latency of
// saves that wait for the user's lock, a worker's memory per request), as
// ratios measured in one run over interleaved rounds.
//
//   Idle     the daemon's processes (the listener and all below it) when
//            nothing is connected: their count (goal 1) and the sum of their
//            PSS (/proc/PID/smaps_rollup; goal at most 2 MiB), before and
//            after 100,000 fetches; the listener's VmRSS before and after
//            those fetches (goal: flat) and its VmHWM.
//   List     a restricted user's "crontab -l" through this project's command
//            and otwrapd, against an ordinary user's direct "crontab -l" of
//            the same crontab with the system crontab. Goal: at most 1.35x.
//   Install  bench/c/otwrapd_client run as the user, sending one save request
//            of a 20-line text and reading the answer, against the same user
//            running the system's "crontab FILE" of the same text: each a
//            fresh process. Goal: at most 1.3x. Two texts take turns, so that
//            every install replaces the crontab and the daemon keeps the
//            replaced one in the history, as a real edit does. Shown beside
//            it, the same client against bench/c/install_floor, a server
//            that forks per connection and runs the system crontab as the
//            daemon's worker does, and nothing else: what of the gap no
//            daemon takes off on this host.
//   Fetches  fetch requests per second with 16 concurrent clients (16 users)
//            against one client, medians of rounds taken in turn. Goal: at
//            least 4x on 8 cores or more, half the core count below that.
//            Shown beside it, the same ratio for bench/c/fork_floor, a server
//            with a process per connection and no work: how far forking per
//            connection scales on this host.
//   Lock     4 clients of one user (its --max-per-user) at once, each
//            saving a one-line text in a loop (--saves=N each, 200 by
//            default; a new connection per save), against one client of
//            that user alone: the p99 latency of the four over the median
//            of the one alone, rounds alone, four, four, alone. Goal: at
//            most 6x. p50, p99 and max of both are shown.
//   Memory   the worker's peak resident size (the rss= of the daemon's
//            request line, from wait4) for the shapes of a request at the
//            wire limit (an array of zeros in action, nested arrays in
//            data, keys in env, a crontab text of \u0041 escapes; also
//            100,000 nested arrays), less a tiny fetch's, over the
//            request's size, medians of 3. Goal: below 4x each. A daemon
//            that logs no rss= is "not measured"; beside it, for any
//            daemon, the largest VmHWM sampled below the listener.
//
// Every timed run, on either side of a ratio, starts once the daemon is idle
// again: nothing the daemon does after an answer (the history's write)
// runs during the reference. Idle is no process below the listener (for a
// daemon that keeps processes forked ahead, --daemon= of an older build:
// its count at rest), the same processes, none of them on a CPU for 5 ms
// (/proc/PID/schedstat).
//
// Every program timed is a copy on a tmpfs made before timing: the command,
// the daemon, the client and the system crontab (root:crontab 2755 as
// installed). The benchmark enters a private mount namespace (root only)
// with fixture users in bind-mounted account files, the daemon's socket
// directory, its state directory, its log (standard error, to a file) and a
// fresh spool on tmpfs, so nothing on the host changes. Runs as a user start by fork, setuid and exec from this
// process, alike on both sides of a ratio.
//
// --probe=N, instead of the ratios: where the daemon's share of an install
// and of a list goes. First from outside (no tracer): N install requests and
// N fetches made in this process, split into connect, first byte of the
// answer, end of the answer, daemon idle again. Then N of each under
// strace -f -ttt -T attached to the daemon: for each step of a connection
// (a landmark system call of the listener, the monitor, the worker or the
// system crontab), the median time from the accept. A tracer slows every
// system call, so read that split for its shares and order.
//
//   build/bench/otwrapd_bench [--runs=N] [--requests=N] [--saves=N] [--daemon=PATH] [--rest-ms=MS]
//                             [--probe=N [--trace-dir=DIR]]
//     (400 rounds, 100,000 fetches, 200 saves per client, the daemon of this build, 5 ms of rest;
//     --rest-ms=0: a daemon with nothing forked ahead is at rest as soon as
//     it is alone. The rest moves the ratios: a virtual CPU left idle wakes
//     slowly, and a request through the daemon wakes more processes than
//     the direct run does.)
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "Ostrel/Wrap/Protocol.hpp"
#include "tests/support/RequestShapes.hpp"

namespace {

namespace P = Ostrel::Wrap::Protocol;

int g_runs = 400;
long g_requests = 100'000;
int g_probe = 0;
int g_saves = 200;        // saves per client in the lock's rounds
double g_rest_ms = 5;     // how long the daemon stays off the CPU before a timed run
std::string g_trace_dir;  // where the probe's raw traces are kept, if anywhere
const std::string kBuild = OSTREL_BUILD_DIR;
std::string g_daemon_build = kBuild + "/otwrapd/otwrapd";
const std::string kSocket(P::SOCKET_PATH);
const char* const kCommand = "/usr/local/bin/crontab";
const char* const kSystem = "/usr/local/libexec/system-crontab";
const char* const kDaemon = "/usr/local/libexec/otwrapd";
const char* const kClient = "/usr/local/libexec/otwrapd-client";
const char* const kFloor = "/usr/local/libexec/fork-floor";
const char* const kFloorSocket = "/usr/local/ostrel/var/fork-floor.sock";
const char* const kInstallFloor = "/usr/local/libexec/install-floor";
const char* const kInstallFloorSocket = "/usr/local/ostrel/var/install-floor.sock";
// dave installs through the install floor, so that its runs never change
// alice's crontab between hers.
// erin saves in the lock's rounds, frank sends the memory shapes: neither
// changes a crontab another figure reads.
constexpr uid_t kAlice = 4001, kCarol = 4003, kDave = 4004, kErin = 4005, kFrank = 4006, kFirstUser = 4101;
constexpr int kUsers = 16;
constexpr int kRounds = 8;

// Twenty lines; the two texts differ in one digit, so an install of one
// replaces the other.
std::string text(int which) {
  std::string t = "# backups and reports, edition " + std::to_string(which) +
                  "\n"
                  "MAILTO=\"\"\n"
                  "SHELL=/bin/sh\n"
                  "*/5 * * * * /usr/bin/true check\n"
                  "0 3 * * * /usr/bin/true backup\n"
                  "30 4 * * 1 /usr/bin/true report weekly\n"
                  "15 */2 * * * /usr/bin/true rotate\n"
                  "0 0 1 * * /usr/bin/true monthly\n";
  for (int i = 0; i < 12; ++i) t += std::to_string(i) + " 5 * * * /usr/bin/true task " + std::to_string(i) + "\n";
  return t;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool put(const std::string& path, const std::string& bytes, unsigned mode, uid_t uid = 0, gid_t gid = 0) {
  std::ofstream(path, std::ios::binary) << bytes;
  return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// ---- The daemon's processes, seen from /proc.

// The daemon's pid and every process below it (zombies included, until
// reaped), read from the children lists of each of their threads.
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string task = "/proc/" + std::to_string(out[i]) + "/task";
    DIR* d = ::opendir(task.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(task + "/" + e->d_name + "/children");
      for (pid_t c; in >> c;) out.push_back(c);
    }
    ::closedir(d);
  }
  return out;
}

long kib_field(const std::string& file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

long status_kib(pid_t pid, const char* key) { return kib_field("/proc/" + std::to_string(pid) + "/status", key); }

struct Footprint {
  std::size_t processes = 0;
  long pss_kib = 0;
};

Footprint footprint(pid_t root) {
  Footprint f;
  for (pid_t p : tree(root)) {
    ++f.processes;
    const long pss = kib_field("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
    if (pss > 0) f.pss_kib += pss;
  }
  return f;
}

// ---- Timed runs.

struct World;
bool wait_idle(const World& w);

// One program run as uid with standard input from /dev/null and output
// discarded: its wall-clock time, or -1 when it failed.
double run_once(uid_t uid, const std::vector<std::string>& argv, struct rusage* usage = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char env_path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {env_path, nullptr};
  const double t0 = now_ms();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int null = ::open("/dev/null", O_WRONLY);
    gid_t gid = uid;
    if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  int status = 0;
  struct rusage ignored;
  while (::wait4(pid, &status, 0, usage ? usage : &ignored) < 0 && errno == EINTR) {
  }
  const double t1 = now_ms();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t1 - t0 : -1;
}

// One side of a ratio: a run that returns its time in ms, or -1.
struct Side {
  std::function<double()> run;
};

// Interleaved rounds in a rotating order, each run begun with the daemon
// idle; nothing when a run failed or the daemon did not come to rest.
std::optional<std::vector<std::vector<double>>> interleave(const World& w, const std::vector<Side>& sides, int rounds) {
  std::vector<std::vector<double>> out(sides.size());
  for (int warm = 0; warm < 10; ++warm)
    for (const Side& s : sides)
      if (!wait_idle(w) || s.run() < 0) return std::nullopt;
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(r)) % sides.size();
      if (!wait_idle(w)) return std::nullopt;
      const double ms = sides[i].run();
      if (ms < 0) return std::nullopt;
      out[i].push_back(ms);
    }
  return out;
}

// ---- The world, set up once.

struct World {
  std::optional<std::string> error;
  std::string dir;
  pid_t daemon = -1;
  std::size_t idle_processes = 1;  // the daemon's count at rest
  Footprint idle_at_start{};
  std::string text_files[2];
  std::string install_requests[2];  // the installs of text(0) and text(1)
  std::string fetch_request;
  std::string lock_requests[2];  // erin's small saves
  std::string log;               // the daemon's standard error
  pid_t install_floor = -1;
};

// Nanoseconds on a CPU of all the processes in pids, so far.
long long cpu_ns(const std::vector<pid_t>& pids) {
  long long sum = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/schedstat");
    long long ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

bool wait_idle(const World& w) {
  // At rest: no more processes than at rest, the same ones, none of them
  // on a CPU for 5 ms (a daemon that forks ahead re-forks and warms some
  // after a request, without a change in their count).
  std::vector<pid_t> seen;
  long long seen_ns = -1;
  double stable_since = 0;
  for (const double give_up = now_ms() + 10'000; now_ms() < give_up;) {
    std::vector<pid_t> now = tree(w.daemon);
    std::sort(now.begin(), now.end());
    if (now.size() <= w.idle_processes) {
      if (g_rest_ms <= 0 && w.idle_processes == 1) return true;
      const long long ns = cpu_ns(now);
      if (now != seen || ns != seen_ns) {
        seen = now;
        seen_ns = ns;
        stable_since = now_ms();
      } else if (now_ms() - stable_since >= g_rest_ms) {
        return true;
      }
    } else {
      seen.clear();
    }
    ::usleep(100);
  }
  std::fprintf(stderr, "the daemon did not come to rest within 10 s\n");
  return false;
}

// The daemon, its log (standard error) in the file log_path, where the
// memory figures read each request line's rss=.
pid_t start_daemon(const std::string& state, const std::string& log_path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
    if (null < 0 || log < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
    ::execl(kDaemon, kDaemon, "--crontab", kSystem, "--state-dir", state.c_str(), "--max-clients", "256",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The floor server, answering every connection as a fetch would be.
pid_t start_floor() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl(kFloor, kFloor, kFloorSocket, "{\"data\":{\"crontab\":\"# backups and reports\\n\"}}",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 400 && ::access(kFloorSocket, F_OK) != 0; ++i) ::usleep(5'000);
  ::usleep(20'000);
  return pid;
}

// The install floor, running the system crontab for each connection.
pid_t start_install_floor(const World& w) {
  const std::string answer = P::encode_answer(P::installed_record("installed by the floor"));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl(kInstallFloor, kInstallFloor, kInstallFloorSocket, kSystem, answer.c_str(), w.text_files[0].c_str(),
            w.text_files[1].c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 400 && ::access(kInstallFloorSocket, F_OK) != 0; ++i) ::usleep(5'000);
  return ::access(kInstallFloorSocket, F_OK) == 0 ? pid : -1;
}

int connect_as(uid_t uid, const std::string& path) {
  if (::setegid(uid) != 0 || ::seteuid(uid) != 0) return -1;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  const bool connected = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (::seteuid(0) != 0 || ::setegid(0) != 0) ::_exit(1);
  if (!connected && s >= 0) ::close(s);
  return connected ? s : -1;
}

bool connectable() {
  const int s = connect_as(0, kSocket);
  if (s >= 0) ::close(s);
  return s >= 0;
}

std::string encoded(std::string_view function, std::optional<std::string> crontab) {
  P::Request r;
  r.namespace_ = std::string(P::CRON_NAMESPACE);
  r.module = std::string(P::CRON_MODULE);
  r.function = std::string(function);
  if (crontab) r.data = boost::json::object{{P::KEY_CRONTAB, *crontab}};
  r.env = boost::json::object();
  return P::encode_request(r);
}

World& world() {
  static World w = [] {
    World d;
    auto fail = [&](const std::string& what) {
      d.error = what + ": " + std::strerror(errno);
      return d;
    };
    if (::geteuid() != 0) {
      d.error = "needs root for a private mount namespace and other users";
      return d;
    }
    struct group* g = ::getgrnam("crontab");
    if (!g || ::access("/usr/bin/crontab", X_OK) != 0) {
      d.error = "needs the system crontab (scripts/setup bench installs cron)";
      return d;
    }
    const gid_t crontab_gid = g->gr_gid;
    const std::string command = slurp(kBuild + "/crontab"), daemon = slurp(g_daemon_build),
                      client = slurp(kBuild + "/otwrapd_client"), floor = slurp(kBuild + "/fork_floor"),
                      install_floor = slurp(kBuild + "/install_floor"), system = slurp("/usr/bin/crontab");
    if (command.empty() || daemon.empty() || client.empty() || floor.empty() || install_floor.empty()) {
      d.error = "needs crontab, otwrapd/otwrapd (or --daemon=), otwrapd_client, fork_floor and install_floor built";
      return d;
    }
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("mkdtemp");
    d.dir = tmpl;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail("private mount namespace");
    if (::mount("tmpfs", d.dir.c_str(), "tmpfs", 0, "mode=755") != 0) return fail("tmpfs " + d.dir);

    // Accounts: alice (restricted), carol (ordinary), u01..u16 (restricted),
    // looked up in the files alone; nobody, whom the daemon has the system
    // crontab asked which it is.
    std::string passwd =
                    "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
                group = "root:x:0:\nnogroup:x:65534:\ncrontab:x:" + std::to_string(crontab_gid) + ":\n";
    std::string shadow = "root:*:20000:0:99999:7:::\n";
    auto add = [&](const std::string& name, uid_t uid, const char* shell) {
      const std::string id = std::to_string(uid);
      passwd += name + ":x:" + id + ":" + id + "::/nonexistent:" + shell + "\n";
      group += name + ":x:" + id + ":\n";
      shadow += name + ":*:20000:0:99999:7:::\n";
    };
    add("alice", kAlice, "/usr/local/bin/dallow");
    add("carol", kCarol, "/bin/bash");
    add("dave", kDave, "/usr/local/bin/dallow");
    add("erin", kErin, "/usr/local/bin/dallow");
    add("frank", kFrank, "/usr/local/bin/dallow");
    for (int i = 0; i < kUsers; ++i) {
      const std::string name = (i + 1 < 10 ? "u0" : "u") + std::to_string(i + 1);
      add(name, kFirstUser + static_cast<uid_t>(i), "/usr/local/bin/dallow");
    }
    const std::pair<const char*, std::string> files[] = {
        {"passwd", passwd},
        {"group", group},
        {"shadow", shadow},
        {"nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n"}};
    for (const auto& [name, bytes] : files) {
      const std::string from = d.dir + "/" + name, to = std::string("/etc/") + name;
      if (!put(from, bytes, 0644) || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail("bind " + to);
    }

    // Copies of every program timed, the socket directory, a fresh spool.
    if (::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=755") != 0) return fail("tmpfs /usr/local");
    for (const char* dir : {"/usr/local/bin", "/usr/local/libexec", "/usr/local/ostrel", "/usr/local/ostrel/var"})
      if (::mkdir(dir, 0755) != 0) return fail(std::string("mkdir ") + dir);
    if (!put(kCommand, command, 0755) || !put(kDaemon, daemon, 0755) || !put(kClient, client, 0755) ||
        !put(kFloor, floor, 0755) || !put(kInstallFloor, install_floor, 0755) ||
        !put(kSystem, system, 02755, 0, crontab_gid))
      return fail("copies of the programs");
    if (::mount("tmpfs", "/var/spool/cron", "tmpfs", 0, "mode=755") != 0 ||
        ::mkdir("/var/spool/cron/crontabs", 01730) != 0 || ::chown("/var/spool/cron/crontabs", 0, crontab_gid) != 0 ||
        ::chmod("/var/spool/cron/crontabs", 01730) != 0)
      return fail("spool");
    for (int i = 0; i < 2; ++i) {
      d.text_files[i] = d.dir + "/text" + std::to_string(i);
      if (!put(d.text_files[i], text(i), 0644)) return fail("text");
      d.install_requests[i] = encoded(P::SAVE_FUNCTION, text(i));
    }
    d.fetch_request = encoded(P::FETCH_FUNCTION, std::nullopt);
    for (int i = 0; i < 2; ++i)
      d.lock_requests[i] = encoded(P::SAVE_FUNCTION, "0 * * * * /usr/bin/true lock " + std::to_string(i) + "\n");
    d.log = d.dir + "/daemon.log";

    d.install_floor = start_install_floor(d);
    if (d.install_floor < 0) {
      d.error = "install_floor did not start";
      return d;
    }
    d.daemon = start_daemon(d.dir + "/state", d.log);
    for (int i = 0; i < 1000 && !connectable(); ++i) ::usleep(5'000);
    if (!connectable()) {
      d.error = "otwrapd did not start";
      return d;
    }
    // Everyone gets the same crontab: carol directly, the others through the daemon.
    bool ok = run_once(kCarol, {kSystem, d.text_files[0]}) >= 0 &&
              run_once(kAlice, {kClient, "--expect", "was installed", d.install_requests[0]}) >= 0;
    for (int i = 0; i < kUsers && ok; ++i)
      ok = run_once(kFirstUser + static_cast<uid_t>(i),
                    {kClient, "--expect", "was installed", d.install_requests[0]}) >= 0;
    if (!ok) {
      d.error = "installing the crontabs failed";
      return d;
    }
    // At rest: what a daemon forks ahead has been forked once nothing came
    // for a while.
    ::usleep(300'000);
    d.idle_at_start = footprint(d.daemon);
    d.idle_processes = d.idle_at_start.processes;
    return d;
  }();
  return w;
}

struct Figure {
  std::string what;
  double value;
  double goal;
  bool at_most;
  std::string detail{};  // what the ratio is of
  bool measured = true;  // false: the daemon gives nothing to measure it by
};
std::vector<Figure> g_figures;

void figure(const std::string& what, double value, double goal, bool at_most, std::string detail = "") {
  g_figures.push_back({what, value, goal, at_most, std::move(detail)});
}

void report_ratio(benchmark::State& state, const char* what, double ours, double reference, double goal, bool at_most) {
  state.SetIterationTime(ours / 1e3);
  state.counters["ours_ms"] = ours;
  state.counters["reference_ms"] = reference;
  state.counters["ratio"] = ours / reference;
  state.counters["goal"] = goal;
  std::printf("%s: %.3f ms, reference %.3f ms: ratio %.3f (goal %s %.2f)\n", what, ours, reference, ours / reference,
              at_most ? "<=" : ">=", goal);
  char detail[64];
  std::snprintf(detail, sizeof detail, "%.3f / %.3f ms", ours, reference);
  figure(what, ours / reference, goal, at_most, detail);
}

void BM_List(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    auto s = interleave(w,
                        {Side{[] {
                           return run_once(kAlice, {kCommand, "-l"});
                         }},
                         Side{[] {
                           return run_once(kCarol, {kSystem, "-l"});
                         }}},
                        g_runs);
    if (!s) return state.SkipWithError("a run failed");
    report_ratio(state, "list: restricted crontab -l through otwrapd vs ordinary direct", median((*s)[0]),
                 median((*s)[1]), 1.35, true);
  }
}

void BM_Install(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  // The texts take turns across both sides, so every run replaces the crontab.
  int turn = 0;
  for (auto _ : state) {
    auto s =
        interleave(w,
                   {Side{[&] {
                      return run_once(kAlice, {kClient, "--expect", "was installed", w.install_requests[turn++ % 2]});
                    }},
                    Side{[&] {
                      return run_once(kAlice, {kSystem, w.text_files[turn++ % 2]});
                    }},
                    Side{[&] {
                      return run_once(kDave, {kClient, "--socket", kInstallFloorSocket, "--expect",
                                              "installed by the floor", w.install_requests[turn++ % 2]});
                    }}},
                   g_runs);
    if (!s) return state.SkipWithError("a run failed");
    const double direct = median((*s)[1]), floor = median((*s)[2]);
    report_ratio(state, "install: static client's save through otwrapd vs the same user's crontab FILE",
                 median((*s)[0]), direct, 1.3, true);
    state.counters["floor_ms"] = floor;
    std::printf(
        "  the same client against bench/c/install_floor (a fork per connection, the run, nothing else): "
        "%.3f ms, ratio %.3f\n",
        floor, floor / direct);
    char detail[64];
    std::snprintf(detail, sizeof detail, "%.3f / %.3f ms", floor, direct);
    figure("  install_floor's client vs crontab FILE (no goal)", floor / direct, 0, false, detail);
  }
}

// ---- Raw fetches.

// n fetches as uid, one connection each, one after the other, in a forked
// client. A fetch turned away (a failure record) is counted and tried again;
// the exit status is that count (at most 250), 251 and above a failure.
pid_t fetch_client(uid_t uid, long n, const char* socket_path, const std::string& request) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  gid_t gid = uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(251);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket_path);
  char buf[4096];
  long turned_away = 0;
  for (long i = 0; i < n;) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(252);
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(253);
    ::shutdown(s, SHUT_WR);
    std::string answer;
    for (ssize_t k; (k = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(k));
    ::close(s);
    if (answer.find("backups and reports") != std::string::npos) {
      ++i;
    } else if (answer.find("\"error\":1") != std::string::npos && turned_away < 1'000'000) {
      ++turned_away;
    } else {
      ::_exit(254);
    }
  }
  ::_exit(static_cast<int>(std::min(turned_away, 250L)));
}

struct Throughput {
  double per_second = -1;  // answered fetches per second; -1: a client failed
  long turned_away = 0;    // fetches answered with a failure record (and retried)
};

// Fetches per second with `clients` users at once, each doing `each`.
Throughput throughput(const World& w, int clients, long each, const char* socket_path) {
  const double t0 = now_ms();
  std::vector<pid_t> pids;
  Throughput out;
  bool ok = true;
  for (int i = 0; i < clients; ++i) {
    const pid_t p = fetch_client(kFirstUser + static_cast<uid_t>(i), each, socket_path, w.fetch_request);
    if (p > 0) {
      pids.push_back(p);
    } else {
      std::fprintf(stderr, "fork of a fetch client: %s\n", std::strerror(errno));
      ok = false;
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 250) {
      std::fprintf(stderr, "fetch client ended with wait status %d\n", status);
      ok = false;
    } else {
      out.turned_away += WEXITSTATUS(status);
    }
  }
  const double t1 = now_ms();
  if (ok) out.per_second = clients * each / ((t1 - t0) / 1e3);
  return out;
}

// Rounds of one client and of 16 in turn, since this host's speed drifts
// over seconds: the rates of the rounds that succeeded, for their medians.
struct Scaling {
  std::vector<double> ones{}, sixteens{};
  long turned_away_one = 0, turned_away_sixteen = 0;
  bool failed = false;  // a round had a fetch fail
};

Scaling scaling(const World& w, const char* socket_path) {
  Scaling out;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool single = (k + round) % 2 == 0;
      const Throughput t = throughput(w, single ? 1 : kUsers, 2'000 / kRounds * 2, socket_path);
      if (t.per_second < 0) {
        out.failed = true;
        continue;
      }
      (single ? out.ones : out.sixteens).push_back(t.per_second);
      (single ? out.turned_away_one : out.turned_away_sixteen) += t.turned_away;
    }
  }
  return out;
}

double fetch_goal() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores >= 8 ? 4.0 : std::max(1.0, cores / 2.0);
}

void BM_Fetches(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    throughput(w, kUsers, 50, kSocket.c_str());  // warm-up
    if (!wait_idle(w)) return state.SkipWithError("the daemon did not come to rest");
    const Scaling daemon = scaling(w, kSocket.c_str());
    if (daemon.failed) return state.SkipWithError("a fetch failed");
    const double one = median(daemon.ones), sixteen = median(daemon.sixteens);
    // The floor, in rounds of its own the same way.
    double floor_ratio = -1;
    const pid_t floor = start_floor();
    if (floor > 0) {
      const Scaling f = scaling(w, kFloorSocket);
      ::kill(floor, SIGKILL);
      ::waitpid(floor, nullptr, 0);
      if (!f.ones.empty() && !f.sixteens.empty()) floor_ratio = median(f.sixteens) / median(f.ones);
    }
    const double goal = fetch_goal();
    state.SetIterationTime(1.0 / sixteen);
    state.counters["one_client_per_s"] = one;
    state.counters["clients16_per_s"] = sixteen;
    state.counters["ratio"] = sixteen / one;
    state.counters["goal"] = goal;
    state.counters["floor_ratio"] = floor_ratio;
    state.counters["turned_away"] = static_cast<double>(daemon.turned_away_one + daemon.turned_away_sixteen);
    std::printf(
        "fetches: one client %.0f/s, 16 clients %.0f/s: ratio %.2f (goal >= %.1f); bench/c/fork_floor, a process "
        "per connection and no work: %.2f; turned away as too many in service: %ld, %ld\n",
        one, sixteen, sixteen / one, goal, floor_ratio, daemon.turned_away_one, daemon.turned_away_sixteen);
    char detail[64];
    std::snprintf(detail, sizeof detail, "%.0f / %.0f per s", sixteen, one);
    figure("fetches: 16 clients of 16 users / one client", sixteen / one, goal, false, detail);
    figure("  fork_floor: 16 clients / one (no goal)", floor_ratio, 0, false);
  }
}

void BM_Idle(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    if (!wait_idle(w)) return state.SkipWithError("the daemon did not come to rest");
    ::usleep(300'000);
    const Footprint before = footprint(w.daemon);
    const long rss_before = status_kib(w.daemon, "VmRSS:");
    const Throughput many = throughput(w, kUsers, g_requests / kUsers, kSocket.c_str());
    if (many.per_second < 0) return state.SkipWithError("a fetch failed");
    if (!wait_idle(w)) return state.SkipWithError("the daemon did not come to rest");
    ::usleep(300'000);
    const long rss_after = status_kib(w.daemon, "VmRSS:"), hwm = status_kib(w.daemon, "VmHWM:");
    const Footprint after = footprint(w.daemon);
    state.SetIterationTime(static_cast<double>(g_requests) / many.per_second);
    state.counters["idle_processes"] = static_cast<double>(after.processes);
    state.counters["idle_PSS_KiB"] = static_cast<double>(after.pss_kib);
    state.counters["listener_VmRSS_before_KiB"] = static_cast<double>(rss_before);
    state.counters["listener_VmRSS_after_KiB"] = static_cast<double>(rss_after);
    state.counters["listener_VmHWM_KiB"] = static_cast<double>(hwm);
    std::printf(
        "idle: %zu process(es), PSS %ld KiB at start, %zu process(es), PSS %ld KiB before and %zu, %ld KiB after "
        "%ld fetches at %.0f/s (goal: 1 process, <= 2048 KiB); listener VmRSS %ld -> %ld KiB (goal: flat), "
        "VmHWM %ld KiB; turned away: %ld\n",
        w.idle_at_start.processes, w.idle_at_start.pss_kib, before.processes, before.pss_kib, after.processes,
        after.pss_kib, g_requests, many.per_second, rss_before, rss_after, hwm, many.turned_away);
    figure("idle: processes", static_cast<double>(after.processes), 1, true);
    figure("idle: PSS of them all, KiB", static_cast<double>(after.pss_kib), 2048, true);
    figure("idle: listener VmRSS growth over the fetches, KiB (flat: 4 pages at most)",
           static_cast<double>(rss_after - rss_before), 16, true);
    figure("  listener VmHWM, KiB (no goal)", static_cast<double>(hwm), 0, false);
  }
}

// ---- Saves of one user, waiting for its lock.

// `clients` processes of uid, all begun together, each making `each` saves
// of the small texts in turn on new connections, one after the other:
// every save's time in ms from its first connect to the end of its answer.
// A save turned away as too many of the user in service (the slot of the
// client's previous connection not yet given back) is tried again within
// that time, and counted.
struct Saves {
  std::vector<double> ms{};
  long turned_away = 0;
  bool failed = false;
};

Saves saves(const World& w, uid_t uid, int clients, int each) {
  Saves out;
  int gate[2];
  if (::pipe(gate) != 0) return {{}, 0, true};
  std::vector<std::pair<pid_t, int>> running;  // each client and the pipe of its times
  for (int c = 0; c < clients; ++c) {
    int p[2];
    if (::pipe(p) != 0) {
      out.failed = true;
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(p[0]);
      gid_t gid = uid;
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      char go;
      if (::read(gate[0], &go, 1) != 0) ::_exit(1);  // the end of file: all begin
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, kSocket.c_str());
      std::vector<double> got(1, 0);  // the count turned away, then the times
      char buf[4096];
      for (int k = 0; k < each; ++k) {
        const std::string& request = w.lock_requests[(k + c) % 2];
        const double t0 = now_ms();
        for (;;) {
          const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
          if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            ::_exit(3);
          ::shutdown(s, SHUT_WR);
          std::string answer;
          for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
          ::close(s);
          if (answer.find("was installed") != std::string::npos) break;
          if (answer.find("in service") == std::string::npos || got[0] > 1e6) ::_exit(4);
          ++got[0];
        }
        got.push_back(now_ms() - t0);
      }
      const char* at = reinterpret_cast<const char*>(got.data());
      for (std::size_t left = got.size() * sizeof(double); left > 0;) {
        const ssize_t n = ::write(p[1], at, left);
        if (n <= 0) ::_exit(5);
        at += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(p[1]);
    if (pid < 0) {
      ::close(p[0]);
      out.failed = true;
      break;
    }
    running.push_back({pid, p[0]});
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const auto& [pid, in] : running) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    ::close(in);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<double> got(bytes.size() / sizeof(double));
    std::memcpy(got.data(), bytes.data(), got.size() * sizeof(double));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.size() != static_cast<std::size_t>(each) + 1) {
      std::fprintf(stderr, "a saving client ended with wait status %d after %zu saves\n", status,
                   got.empty() ? 0 : got.size() - 1);
      out.failed = true;
      continue;
    }
    out.turned_away += static_cast<long>(got[0]);
    out.ms.insert(out.ms.end(), got.begin() + 1, got.end());
  }
  return out;
}

// The q-quantile of v, nearest rank.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void BM_LockLatency(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    if (!wait_idle(w) || saves(w, kErin, 1, 20).failed) return state.SkipWithError("a warm-up save failed");
    // One alone, four together, four, one: the host's drift falls on both.
    Saves alone, four;
    for (int round = 0; round < 4; ++round) {
      const bool single = round == 0 || round == 3;
      if (!wait_idle(w)) return state.SkipWithError("the daemon did not come to rest");
      Saves s = saves(w, kErin, single ? 1 : 4, g_saves);
      if (s.failed) return state.SkipWithError("a save failed");
      Saves& into = single ? alone : four;
      into.ms.insert(into.ms.end(), s.ms.begin(), s.ms.end());
      into.turned_away += s.turned_away;
    }
    const double p50_alone = quantile(alone.ms, 0.5), p99_four = quantile(four.ms, 0.99);
    state.SetIterationTime(p99_four / 1e3);
    state.counters["alone_p50_ms"] = p50_alone;
    state.counters["four_p99_ms"] = p99_four;
    state.counters["ratio"] = p99_four / p50_alone;
    std::printf(
        "lock: one client of erin saving alone, %zu saves: p50 %.3f, p99 %.3f, max %.3f ms; four of erin at once, "
        "%zu saves: p50 %.3f, p99 %.3f, max %.3f ms; ratio p99 of four / p50 alone %.2f (goal <= 6); turned away as "
        "too many of the user: %ld alone, %ld of four\n",
        alone.ms.size(), p50_alone, quantile(alone.ms, 0.99), quantile(alone.ms, 1), four.ms.size(),
        quantile(four.ms, 0.5), p99_four, quantile(four.ms, 1), p99_four / p50_alone, alone.turned_away,
        four.turned_away);
    char detail[96];
    std::snprintf(detail, sizeof detail, "%.3f / %.3f ms", p99_four, p50_alone);
    figure("lock: p99 of 4 clients of one user saving / p50 of one alone", p99_four / p50_alone, 6, true, detail);
    std::snprintf(detail, sizeof detail, "p99 %.3f, max %.3f ms", quantile(alone.ms, 0.99), quantile(alone.ms, 1));
    figure("  one alone: p50, ms (no goal)", p50_alone, 0, false, detail);
    std::snprintf(detail, sizeof detail, "p99 %.3f, max %.3f ms; %ld turned away", p99_four, quantile(four.ms, 1),
                  four.turned_away);
    figure("  four together: p50, ms (no goal)", quantile(four.ms, 0.5), 0, false, detail);
  }
}

// ---- A worker's memory for the request shapes at the wire limit.

// The rss= of the next request line of uid in the daemon's log after
// offset (moved past it), waiting for it up to 2 s: -1 when the line has
// none, -2 when there is no line.
long next_rss(const World& w, uid_t uid, std::size_t& offset) {
  const std::string key = "request uid=" + std::to_string(uid) + " ";
  for (const double give_up = now_ms() + 2'000;;) {
    std::ifstream in(w.log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    const std::string log(std::istreambuf_iterator<char>(in), {});
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      if (end == std::string::npos) break;
      const std::string_view line(log.data() + at, end - at);
      at = end + 1;
      if (line.find(key) == std::string_view::npos) continue;
      offset += at;
      const std::size_t rss = line.find(" rss=");
      return rss == std::string_view::npos ? -1 : std::atol(line.data() + rss + 5);
    }
    if (now_ms() > give_up) return -2;
    ::usleep(1'000);
  }
}

struct Peak {
  long rss_kib = -2;  // the request line's rss= (-1: none logged)
  long sampled = 0;   // the largest VmHWM seen below the listener meanwhile, KiB
  bool answered = false;
};

// One request sent by this process as uid, in full, and read to the end;
// meanwhile a thread samples the VmHWM of every process below the
// listener, which is how a daemon that logs no rss= is measured at all.
// That sample is the largest of them (for a small request the monitor's
// or a process forked ahead, not the worker's) and may miss a process
// that ends between two samples: a cross-check, not the figure.
Peak exchange_peak(const World& w, uid_t uid, const std::string& request, std::size_t& log_offset) {
  Peak out;
  const int s = connect_as(uid, kSocket);
  if (s < 0) return out;
  std::atomic<bool> done{false};
  std::atomic<long> sampled{0};
  std::thread sampler([&] {
    while (!done) {
      for (pid_t p : tree(w.daemon))
        if (p != w.daemon) {
          const long hwm = status_kib(p, "VmHWM:");
          if (hwm > sampled) sampled = hwm;
        }
      ::usleep(200);
    }
  });
  bool sent = true;
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      sent = false;  // the daemon may refuse early and close
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  std::size_t got = 0;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
  ::close(s);
  (void)wait_idle(w);
  done = true;
  sampler.join();
  out.answered = sent && got > 0;
  out.sampled = sampled;
  out.rss_kib = next_rss(w, uid, log_offset);
  return out;
}

void BM_Memory(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  // The shapes of the daemon's end-to-end test at the wire limit.
  std::vector<Ostrel::Test::Otwrapd::RequestShape> shapes = Ostrel::Test::Otwrapd::wire_limit_shapes();
  shapes.insert(shapes.begin() + 1, Ostrel::Test::Otwrapd::hundred_thousand_nested_arrays());
  shapes.insert(shapes.begin(), {"a tiny fetch (the base)", w.fetch_request});
  const int kShapes = static_cast<int>(shapes.size());
  constexpr int kMemoryRounds = 3;
  for (auto _ : state) {
    std::size_t offset = slurp(w.log).size();
    std::vector<std::vector<double>> rss(kShapes), sampled(kShapes);
    bool logged = true;
    for (int round = 0; round < kMemoryRounds; ++round)
      for (int i = 0; i < kShapes; ++i) {
        if (!wait_idle(w)) return state.SkipWithError("the daemon did not come to rest");
        const Peak p = exchange_peak(w, kFrank, shapes[i].request, offset);
        if (!p.answered) std::printf("memory: %s: not answered (closed early)\n", shapes[i].name.c_str());
        if (p.rss_kib == -2) return state.SkipWithError("a request line did not come");
        if (p.rss_kib == -1) logged = false;
        rss[i].push_back(static_cast<double>(p.rss_kib));
        sampled[i].push_back(static_cast<double>(p.sampled));
        ::usleep(250'000);  // under the daemon's budget of 10 refusals a second per uid
      }
    const double base = median(rss[0]), base_sampled = median(sampled[0]);
    auto rss_text = [&](double kib) { return logged ? std::to_string(static_cast<long>(kib)) + " KiB" : "not logged"; };
    std::printf("memory: base (a tiny fetch's worker): rss= %s, sampled VmHWM below the listener %.0f KiB\n",
                rss_text(base).c_str(), base_sampled);
    for (int i = 1; i < kShapes; ++i) {
      const double kib = static_cast<double>(shapes[i].request.size()) / 1024;
      const double peak = median(rss[i]), peak_sampled = median(sampled[i]);
      const std::string what = std::string("memory: ") + shapes[i].name + ", (peak - base) / size";
      char detail[128];
      if (logged) {
        std::snprintf(detail, sizeof detail, "(%.0f - %.0f) / %.0f KiB", peak, base, kib);
        figure(what, (peak - base) / kib, 4, true, detail);
      } else {
        figure(what + " (no rss= logged)", 0, 0, false, "not measured");
        g_figures.back().measured = false;
      }
      std::snprintf(detail, sizeof detail, "(%.0f - %.0f) / %.0f KiB", peak_sampled, base_sampled, kib);
      figure("  the same from VmHWM sampled below the listener (no goal)", (peak_sampled - base_sampled) / kib, 0,
             false, detail);
      std::printf("memory: %s: %zu bytes, rss= %s, sampled VmHWM %.0f KiB (base %.0f)\n", shapes[i].name.c_str(),
                  shapes[i].request.size(), rss_text(peak).c_str(), peak_sampled, base_sampled);
    }
  }
}

// ---- Probes.

// From outside, with no tracer: one request made in this process as uid,
// with the times (ms from before the connect) of the connect, the first
// byte of the answer, its end, and the daemon at rest again.
struct Split {
  double connected = -1, first_byte = -1, end = -1, idle = -1;
};

Split probe_request(const World& w, uid_t uid, const std::string& request, std::string_view expect) {
  Split out;
  const double t0 = now_ms();
  const int s = connect_as(uid, kSocket);
  if (s < 0) return out;
  out.connected = now_ms() - t0;
  std::string answer;
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(s, SHUT_WR);
    char buf[4096];
    for (ssize_t k; (k = ::read(s, buf, sizeof buf)) > 0;) {
      if (answer.empty()) out.first_byte = now_ms() - t0;
      answer.append(buf, static_cast<size_t>(k));
    }
  }
  out.end = now_ms() - t0;
  ::close(s);
  // Polled at once, without the pause of wait_idle.
  while (tree(w.daemon).size() > w.idle_processes && now_ms() - t0 < 10'000) {
  }
  out.idle = now_ms() - t0;
  if (answer.find(expect) == std::string::npos) out.end = -1;
  return out;
}

// What the listener's reaped children (the monitors, and below them the
// workers and the system crontabs they ran) have used: CPU ms, minor faults.
struct Usage {
  double cpu_ms = 0, faults = 0;
};

Usage reaped_usage(pid_t listener) {
  std::ifstream in("/proc/" + std::to_string(listener) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::vector<double> f;  // from field 3 on
  for (std::string x; fields >> x;) f.push_back(std::atof(x.c_str()));
  Usage u;
  // Fields 11 (cminflt), 16 (cutime) and 17 (cstime); field 3 is the state.
  if (f.size() > 15) {
    u.faults = f[11 - 3];
    u.cpu_ms = (f[16 - 3] + f[17 - 3]) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return u;
}

double cpu_ms(const struct rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

bool probe_outside(const World& w, const char* what, const std::function<std::string()>& request,
                   std::string_view expect) {
  std::vector<double> c, f, e, i;
  Usage before;
  for (int n = 0; n < g_probe + 10; ++n) {
    if (!wait_idle(w)) return false;
    if (n == 10) before = reaped_usage(w.daemon);
    const Split s = probe_request(w, kAlice, request(), expect);
    if (s.end < 0) {
      std::fprintf(stderr, "a %s request failed\n", what);
      return false;
    }
    if (n < 10) continue;
    c.push_back(s.connected);
    f.push_back(s.first_byte);
    e.push_back(s.end);
    i.push_back(s.idle);
  }
  std::printf(
      "%s request from this process, medians of %d (ms from before the connect): connected %.3f, first byte of "
      "the answer %.3f, end of the answer %.3f, daemon at rest %.3f\n",
      what, g_probe, median(c), median(f), median(e), median(i));
  if (!wait_idle(w)) return false;
  const Usage after = reaped_usage(w.daemon);
  std::printf("  per %s, the monitor, the worker and what it ran together: %.3f ms of CPU, %.0f minor faults\n", what,
              (after.cpu_ms - before.cpu_ms) / g_probe, (after.faults - before.faults) / g_probe);
  return true;
}

// A landmark of a traced connection: which process (its depth below the
// listener), which system call, its occurrence in that process.
struct Landmark {
  int depth;
  std::string call;
  int nth;
  bool operator<(const Landmark& o) const { return std::tie(depth, call, nth) < std::tie(o.depth, o.call, o.nth); }
};

const std::set<std::string> kLandmarks = {"accept4",  "clone",      "clone3",    "vfork",   "fork",   "execve",
                                          "setuid",   "setresuid",  "setgroups", "flock",   "fsync",  "fdatasync",
                                          "shutdown", "exit_group", "wait4",     "waitid",  "rename", "renameat2",
                                          "prctl",    "pidfd_open", "sendmsg",   "recvmsg", "read",   "write",
                                          "sendto",   "recvfrom",   "ppoll",     "poll"};

// Each traced connection: the landmarks' times in ms after its accept.
std::vector<std::map<Landmark, double>> parse_trace(const std::string& file, pid_t listener) {
  std::ifstream in(file);
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, int> connection_of;  // the connection a process serves
  std::map<pid_t, std::pair<std::string, double>> pending;
  std::map<pid_t, std::map<std::string, int>> counts;
  std::vector<std::map<Landmark, double>> out;
  std::vector<double> accepted;
  int open_accept = -1;  // the last connection accepted, until its monitor is forked
  auto depth_of = [&](pid_t p) {
    int d = 0;
    while (p != listener && parent.count(p)) {
      p = parent[p];
      ++d;
    }
    return p == listener ? d : -1;
  };
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    pid_t pid;
    double at;
    if (!(ls >> pid >> at)) continue;
    std::string rest;
    std::getline(ls, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    std::string call;
    double start = at;
    if (rest.rfind("<... ", 0) == 0) {
      call = rest.substr(5, rest.find(' ', 5) - 5);
      if (pending.count(pid)) start = pending[pid].second;
      pending.erase(pid);
    } else {
      call = rest.substr(0, rest.find('('));
      if (rest.find("<unfinished ...>") != std::string::npos) {
        pending[pid] = {call, at};
        continue;
      }
    }
    if (!kLandmarks.count(call)) continue;
    // The call's end: its start and the time it took.
    double end = start;
    const std::size_t lt = rest.rfind('<');
    if (lt != std::string::npos && rest.back() == '>') end = start + std::atof(rest.c_str() + lt + 1);
    long ret = -1;
    const std::size_t eq = rest.rfind(") = ");
    if (eq != std::string::npos) ret = std::atol(rest.c_str() + eq + 4);
    if ((call == "clone" || call == "clone3" || call == "vfork" || call == "fork") && ret > 0) {
      parent[static_cast<pid_t>(ret)] = pid;
      if (pid == listener && open_accept >= 0) {
        connection_of[static_cast<pid_t>(ret)] = open_accept;
        open_accept = -1;
      } else if (connection_of.count(pid)) {
        connection_of[static_cast<pid_t>(ret)] = connection_of[pid];
      }
    }
    if (pid == listener && call == "accept4" && ret >= 0) {
      open_accept = static_cast<int>(out.size());
      out.emplace_back();
      accepted.push_back(end);
    }
    int conn = pid == listener ? -1 : (connection_of.count(pid) ? connection_of[pid] : -1);
    if (pid == listener && (call == "wait4" || call == "waitid") && ret > 0 &&
        connection_of.count(static_cast<pid_t>(ret)))
      conn = connection_of[static_cast<pid_t>(ret)];
    if (pid == listener && call == "accept4" && ret >= 0) conn = open_accept;
    if (pid == listener && (call == "clone" || call == "clone3") && ret > 0 &&
        connection_of.count(static_cast<pid_t>(ret)))
      conn = connection_of[static_cast<pid_t>(ret)];
    if (conn < 0) continue;
    const int depth = depth_of(pid);
    if (depth < 0) continue;
    const int nth = pid == listener ? 0 : counts[pid][call]++;
    out[static_cast<std::size_t>(conn)].emplace(Landmark{depth, call, nth},
                                                (end - accepted[static_cast<std::size_t>(conn)]) * 1e3);
  }
  return out;
}

bool probe_traced(const World& w, const char* what, const std::function<double()>& run) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    std::printf("%s: no strace (apt-get install strace) for the traced split\n", what);
    return true;
  }
  static int traces = 0;
  const std::string file = (g_trace_dir.empty() ? w.dir : g_trace_dir) + "/trace" + std::to_string(++traces);
  ::unlink(file.c_str());
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    const std::string pid = std::to_string(w.daemon);
    ::execl("/usr/bin/strace", "strace", "-f", "-ttt", "-T", "-qq", "-o", file.c_str(), "-p", pid.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(500'000);  // attached
  for (int n = 0; n < g_probe; ++n)
    if (!wait_idle(w) || run() < 0) {
      std::fprintf(stderr, "a traced %s failed\n", what);
      break;
    }
  (void)wait_idle(w);
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  const std::vector<std::map<Landmark, double>> conns = parse_trace(file, w.daemon);
  std::map<Landmark, std::vector<double>> at;
  for (const auto& c : conns)
    for (const auto& [l, ms] : c) at[l].push_back(ms);
  std::vector<std::pair<double, Landmark>> order;
  for (const auto& [l, v] : at)
    if (v.size() * 10 >= conns.size() * 9) order.push_back({median(v), l});
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static const char* const kDepth[] = {"listener", "monitor", "worker", "system crontab", "below"};
  std::printf("%s under strace, %zu connections: median ms after the accept of each step\n", what, conns.size());
  for (const auto& [ms, l] : order)
    std::printf("  %8.3f  %-15s %s #%d\n", ms, kDepth[std::min(l.depth, 4)], l.call.c_str(), l.nth + 1);
  return true;
}

// The run step alone, as the worker makes it: a process that already is the
// user starts the system crontab "-" by vfork and execve, the text on
// standard input from a memory file, and waits for it. n times, the texts
// in turn: the times in ms.
struct RunStep {
  std::vector<double> ms, cpu_ms, faults;
};

RunStep run_step(uid_t uid, int n) {
  int p[2];
  if (::pipe(p) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    gid_t gid = uid;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    char arg0[] = "crontab", arg1[] = "-", env_path[] = "PATH=/usr/bin:/bin", env_locale[] = "LC_ALL=C";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {env_path, env_locale, nullptr};
    for (int i = 0; i < n; ++i) {
      const std::string t = text(i % 2);
      const double t0 = now_ms();
      const int in = ::memfd_create("crontab-text", MFD_CLOEXEC);
      if (in < 0 || ::write(in, t.data(), t.size()) != static_cast<ssize_t>(t.size()) || ::lseek(in, 0, SEEK_SET) != 0)
        ::_exit(125);
      const pid_t child = ::vfork();
      if (child == 0) {
        if (::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
        ::execve(kSystem, argv, envp);
        ::_exit(127);
      }
      int status = 0;
      struct rusage r {};
      while (::wait4(child, &status, 0, &r) < 0 && errno == EINTR) {
      }
      ::close(in);
      const double got[3] = {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? now_ms() - t0 : -1, cpu_ms(r),
                             static_cast<double>(r.ru_minflt)};
      if (::write(p[1], got, sizeof got) != sizeof got) ::_exit(124);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  RunStep out;
  for (double got[3]; ::read(p[0], got, sizeof got) == sizeof got;)
    if (got[0] >= 0) {
      out.ms.push_back(got[0]);
      out.cpu_ms.push_back(got[1]);
      out.faults.push_back(got[2]);
    }
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// One fetch of the floor server from this process, to the end of the answer.
double floor_fetch(const World& w) {
  const double t0 = now_ms();
  const int s = connect_as(kAlice, kFloorSocket);
  if (s < 0) return -1;
  bool ok = ::send(s, w.fetch_request.data(), w.fetch_request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(w.fetch_request.size());
  ::shutdown(s, SHUT_WR);
  char buf[4096];
  for (ssize_t k; (k = ::read(s, buf, sizeof buf)) > 0;) {
  }
  ::close(s);
  return ok ? now_ms() - t0 : -1;
}

void run_probes() {
  World& w = world();
  if (w.error) {
    std::fprintf(stderr, "%s\n", w.error->c_str());
    return;
  }
  int turn = 0;
  probe_outside(
      w, "install", [&] { return w.install_requests[turn++ % 2]; }, "was installed");
  probe_outside(
      w, "fetch", [&] { return w.fetch_request; }, "backups and reports");
  // The reference's own times beside them, begun the same way.
  std::vector<double> direct_install, direct_list, client_install, command_list, client_fetch, bare, direct_cpu,
      direct_faults;
  const std::string exit_zero = kBuild + "/exit_zero";
  for (int n = 0; n < g_probe; ++n) {
    if (!wait_idle(w)) return;
    bare.push_back(run_once(kAlice, {exit_zero}));
    if (!wait_idle(w)) return;
    client_fetch.push_back(run_once(kAlice, {kClient, "--expect", "backups and reports", w.fetch_request}));
    if (!wait_idle(w)) return;
    struct rusage r {};
    direct_install.push_back(run_once(kAlice, {kSystem, w.text_files[turn++ % 2]}, &r));
    direct_cpu.push_back(cpu_ms(r));
    direct_faults.push_back(static_cast<double>(r.ru_minflt));
    if (!wait_idle(w)) return;
    client_install.push_back(run_once(kAlice, {kClient, "--expect", "was installed", w.install_requests[turn++ % 2]}));
    if (!wait_idle(w)) return;
    direct_list.push_back(run_once(kCarol, {kSystem, "-l"}));
    if (!wait_idle(w)) return;
    command_list.push_back(run_once(kAlice, {kCommand, "-l"}));
  }
  std::printf(
      "whole processes, medians of %d: direct crontab FILE %.3f ms, client's install %.3f ms; direct crontab -l "
      "%.3f ms, the command's crontab -l %.3f ms, the client's fetch %.3f ms; bench/c/exit_zero (a static "
      "program that exits at once) %.3f ms\n",
      g_probe, median(direct_install), median(client_install), median(direct_list), median(command_list),
      median(client_fetch), median(bare));
  std::printf("  the direct crontab FILE's process (from this process's fork on): %.3f ms of CPU, %.0f minor faults\n",
              median(direct_cpu), median(direct_faults));
  const RunStep step = run_step(kAlice, g_probe);
  std::vector<double> floor;
  if (const pid_t f = start_floor(); f > 0) {
    for (int n = 0; n < g_probe + 10; ++n)
      if (const double ms = floor_fetch(w); ms >= 0 && n >= 10) floor.push_back(ms);
    ::kill(f, SIGKILL);
    ::waitpid(f, nullptr, 0);
  }
  std::printf(
      "the run step alone (crontab - by vfork from a process that is the user, the text from a memory file): "
      "%.3f ms, the system crontab's %.3f ms of CPU, %.0f minor faults; a fetch of bench/c/fork_floor (a fork per "
      "connection, no work) from this process: %.3f ms\n",
      median(step.ms), median(step.cpu_ms), median(step.faults), median(floor));
  probe_traced(w, "install (static client)", [&] {
    return run_once(kAlice, {kClient, "--expect", "was installed", w.install_requests[turn++ % 2]});
  });
  probe_traced(w, "list (the command's crontab -l)", [&] { return run_once(kAlice, {kCommand, "-l"}); });
}

BENCHMARK(BM_List)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Install)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fetches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      g_runs = std::max(1, std::atoi(argv[i] + 7));
    } else if (std::strncmp(argv[i], "--requests=", 11) == 0) {
      g_requests = std::max(16L, std::atol(argv[i] + 11));
    } else if (std::strncmp(argv[i], "--daemon=", 9) == 0) {
      g_daemon_build = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--rest-ms=", 10) == 0) {
      g_rest_ms = std::max(0.0, std::atof(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--trace-dir=", 12) == 0) {
      g_trace_dir = argv[i] + 12;
    } else if (std::strncmp(argv[i], "--saves=", 8) == 0) {
      g_saves = std::max(10, std::atoi(argv[i] + 8));
    } else if (std::strncmp(argv[i], "--probe=", 8) == 0) {
      g_probe = std::max(1, std::atoi(argv[i] + 8));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  if (g_probe > 0) {
    run_probes();
  } else {
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nsummary (daemon %s, %ld cores, %d rounds, %.0f ms of rest):\n", g_daemon_build.c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN), g_runs, g_rest_ms);
    for (const Figure& f : g_figures) {
      if (!f.measured) {
        std::printf("  %-78s %10s  %-24s %s\n", f.what.c_str(), "-", "", f.detail.c_str());
        continue;
      }
      if (f.goal == 0 && !f.at_most) {
        std::printf("  %-78s %10.2f  %-24s %s\n", f.what.c_str(), f.value, "", f.detail.c_str());
        continue;
      }
      const bool met = f.at_most ? f.value <= f.goal : f.value >= f.goal;
      std::printf("  %-78s %10.2f  goal %s %-8.2f %-7s %s\n", f.what.c_str(), f.value, f.at_most ? "<=" : ">=", f.goal,
                  met ? "met" : "NOT met", f.detail.c_str());
    }
  }
  World& w = world();
  if (w.daemon > 0) {
    ::kill(w.daemon, SIGTERM);
    ::waitpid(w.daemon, nullptr, 0);
  }
  if (w.install_floor > 0) {
    ::kill(w.install_floor, SIGKILL);
    ::waitpid(w.install_floor, nullptr, 0);
  }
  if (!w.dir.empty()) {
    // Leaving the namespace's tmpfs behind is enough: the directory under it
    // on the host is empty.
    ::umount2(w.dir.c_str(), MNT_DETACH);
    ::rmdir(w.dir.c_str());
  }
  return 0;
}
