// The real daemon against the system crontab it drives, as ratios of medians
// measured in the same run over interleaved rounds:
//
//   List     a restricted user's "crontab -l" through this project's command
//            and otwrapd, against an ordinary user's direct "crontab -l" of
//            the same crontab with the system crontab. Goal: at most 1.20x.
//   Install  an install of a text through otwrapd (the install request on a
//            connection made as the restricted user, until the end of the
//            answer), against the same user running the system's "crontab -"
//            of the same text directly: what the daemon adds to the system's
//            own install. Goal: at most 1.15x. Also shown, with no goal: the
//            same request sent by a small static client run as the user, and
//            the install through the command, which starts with the fetch
//            that every run on its road makes: one program and two requests
//            more than the direct run.
//   Fetches  fetch requests per second with 16 concurrent clients (16 users)
//            against one client, medians of rounds taken in turn. Goal: at
//            least 8x. Shown beside it, the same ratio for bench/c/fork_floor,
//            a server with a process per connection (as the daemon serves a
//            fetch under load) and no work: how far forking per connection
//            scales on this host. Then 100,000 fetches: the listening
//            process's peak resident set (VmHWM) at most 4 MiB, and its
//            resident set not grown.
//
// Every program timed is a copy on a tmpfs made before timing: the command,
// the daemon and the system crontab (root:crontab 2755 as installed). The
// benchmark enters a private mount namespace (root only) with fixture users
// in bind-mounted account files, the daemon's socket directory and a fresh
// spool on tmpfs, so nothing on the host changes. Runs as a user start by
// fork, setuid and exec from this process, alike on both sides of a ratio.
//
//   build/bench/otwrapd_bench [--runs=N] [--requests=N]   (400 rounds, 100,000 fetches)
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Ostrel/Wrap/Protocol.hpp"

namespace {

namespace P = Ostrel::Wrap::Protocol;

int g_runs = 400;
long g_requests = 100'000;
const std::string kBuild = OSTREL_BUILD_DIR;
const char* const kSocket = "/usr/local/ostrel/var/otwrapd.sock";
const char* const kCommand = "/usr/local/bin/crontab";
const char* const kSystem = "/usr/local/libexec/system-crontab";
const char* const kDaemon = "/usr/local/libexec/otwrapd";
const char* const kClient = "/usr/local/libexec/otwrapd-client";
const char* const kFloor = "/usr/local/libexec/fork-floor";
const char* const kFloorSocket = "/usr/local/ostrel/var/fork-floor.sock";
constexpr uid_t kAlice = 4001, kCarol = 4003, kFirstUser = 4101;
constexpr int kUsers = 16;
constexpr int kRounds = 8;

const std::string kText =
    "# backups and reports\n"
    "MAILTO=\"\"\n"
    "*/5 * * * * /usr/bin/true check\n"
    "0 3 * * * /usr/bin/true backup\n"
    "30 4 * * 1 /usr/bin/true report weekly\n"
    "15 */2 * * * /usr/bin/true rotate\n"
    "0 0 1 * * /usr/bin/true monthly\n";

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

// One program run as uid with standard input from a file (or /dev/null) and
// output discarded: its wall-clock time, or -1 when it failed.
struct Command {
  uid_t uid;
  std::vector<std::string> argv;
  std::string input{};  // a file for standard input; empty: /dev/null
};

double run_once(const Command& c) {
  std::vector<char*> args;
  for (const std::string& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char env_path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {env_path, nullptr};
  const double t0 = now_ms();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = ::open(c.input.empty() ? "/dev/null" : c.input.c_str(), O_RDONLY);
    int null = ::open("/dev/null", O_WRONLY);
    gid_t gid = c.uid;
    if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(c.uid) != 0)
      ::_exit(126);
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double t1 = now_ms();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t1 - t0 : -1;
}

// One request on a connection made as uid (the peer the daemon sees is the
// connector), to the end of the answer: its wall-clock time, or -1 when the
// answer does not hold `expect`.
double request_once(uid_t uid, const std::string& request, std::string_view expect) {
  const double t0 = now_ms();
  if (::setegid(uid) != 0 || ::seteuid(uid) != 0) return -1;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, kSocket);
  const bool connected = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (::seteuid(0) != 0 || ::setegid(0) != 0) ::_exit(1);
  if (!connected) {
    if (s >= 0) ::close(s);
    return -1;
  }
  std::string answer;
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(s, SHUT_WR);
    char buf[4096];
    for (ssize_t k; (k = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(k));
  }
  ::close(s);
  const double t1 = now_ms();
  return answer.find(expect) != std::string::npos ? t1 - t0 : -1;
}

// A program run (Command) or a request (Request) timed in the rounds below.
struct Request {
  uid_t uid;
  std::string bytes;
  std::string expect;
};
using Timed = std::variant<Command, Request>;

double time_once(const Timed& t) {
  if (const Command* c = std::get_if<Command>(&t)) return run_once(*c);
  const Request& r = std::get<Request>(t);
  return request_once(r.uid, r.bytes, r.expect);
}

// Interleaved rounds in a rotating order; nothing when a run failed.
std::optional<std::vector<std::vector<double>>> interleave(const std::vector<Timed>& commands, int rounds) {
  std::vector<std::vector<double>> out(commands.size());
  for (int w = 0; w < 10; ++w)
    for (const Timed& c : commands)
      if (time_once(c) < 0) return std::nullopt;
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < commands.size(); ++k) {
      size_t i = (k + static_cast<size_t>(r)) % commands.size();
      double ms = time_once(commands[i]);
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
  std::string text_file;
  std::string install_request;  // the install of kText, as the client sends it
};

pid_t start_daemon(const std::string& state) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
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

bool connectable() {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, kSocket);
  bool ok = ::access(kSocket, F_OK) == 0 && s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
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
    const std::string command = slurp(kBuild + "/crontab"), daemon = slurp(kBuild + "/otwrapd/otwrapd"),
                      client = slurp(kBuild + "/otwrapd_client"), floor = slurp(kBuild + "/fork_floor"),
                      system = slurp("/usr/bin/crontab");
    if (command.empty() || daemon.empty() || client.empty() || floor.empty()) {
      d.error = "needs crontab, otwrapd/otwrapd, otwrapd_client and fork_floor built";
      return d;
    }
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("mkdtemp");
    d.dir = tmpl;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail("private mount namespace");
    if (::mount("tmpfs", d.dir.c_str(), "tmpfs", 0, "mode=755") != 0) return fail("tmpfs " + d.dir);

    // Accounts: alice (restricted), carol (ordinary), u01..u16 (restricted),
    // looked up in the files alone.
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n",
                group = "root:x:0:\ncrontab:x:" + std::to_string(crontab_gid) + ":\n";
    std::string shadow = "root:*:20000:0:99999:7:::\n";
    auto add = [&](const std::string& name, uid_t uid, const char* shell) {
      const std::string id = std::to_string(uid);
      passwd += name + ":x:" + id + ":" + id + "::/nonexistent:" + shell + "\n";
      group += name + ":x:" + id + ":\n";
      shadow += name + ":*:20000:0:99999:7:::\n";
    };
    add("alice", kAlice, "/usr/local/bin/dallow");
    add("carol", kCarol, "/bin/bash");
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
        !put(kFloor, floor, 0755) || !put(kSystem, system, 02755, 0, crontab_gid))
      return fail("copies of the programs");
    if (::mount("tmpfs", "/var/spool/cron", "tmpfs", 0, "mode=755") != 0 ||
        ::mkdir("/var/spool/cron/crontabs", 01730) != 0 || ::chown("/var/spool/cron/crontabs", 0, crontab_gid) != 0 ||
        ::chmod("/var/spool/cron/crontabs", 01730) != 0)
      return fail("spool");
    d.text_file = d.dir + "/text";
    if (!put(d.text_file, kText, 0644)) return fail("text");
    P::Request install;
    install.namespace_ = std::string(P::CRON_NAMESPACE);
    install.module = std::string(P::CRON_MODULE);
    install.function = std::string(P::SAVE_FUNCTION);
    install.data = boost::json::object{{P::KEY_CRONTAB, kText}};
    install.env = boost::json::object();
    d.install_request = P::encode_request(install);

    d.daemon = start_daemon(d.dir + "/state");
    for (int i = 0; i < 1000 && !connectable(); ++i) ::usleep(5'000);
    if (!connectable()) {
      d.error = "otwrapd did not start";
      return d;
    }
    // Everyone gets the same crontab: carol directly, the others through the daemon.
    bool ok =
        run_once({kCarol, {kSystem, "-"}, d.text_file}) >= 0 && run_once({kAlice, {kCommand, "-"}, d.text_file}) >= 0;
    for (int i = 0; i < kUsers && ok; ++i)
      ok = run_once({kFirstUser + static_cast<uid_t>(i), {kCommand, "-"}, d.text_file}) >= 0;
    if (!ok) d.error = "installing the crontabs failed";
    return d;
  }();
  return w;
}

void report_ratio(benchmark::State& state, const char* what, double ours, double reference, double goal, bool at_most) {
  state.SetIterationTime(ours / 1e3);
  state.counters["ours_ms"] = ours;
  state.counters["reference_ms"] = reference;
  state.counters["ratio"] = ours / reference;
  state.counters["goal"] = goal;
  std::printf("%s: %.3f ms, reference %.3f ms: ratio %.3f (goal %s %.2f)\n", what, ours, reference, ours / reference,
              at_most ? "<=" : ">=", goal);
}

void BM_List(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    auto s = interleave({Command{kAlice, {kCommand, "-l"}}, Command{kCarol, {kSystem, "-l"}}}, g_runs);
    if (!s) return state.SkipWithError("a run failed");
    report_ratio(state, "crontab -l: restricted through otwrapd vs ordinary direct", median((*s)[0]), median((*s)[1]),
                 1.20, true);
  }
}

void BM_Install(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    auto s =
        interleave({Request{kAlice, w.install_request, "was installed"}, Command{kAlice, {kSystem, "-"}, w.text_file},
                    Command{kAlice, {kClient, w.install_request}}, Command{kAlice, {kCommand, "-"}, w.text_file}},
                   g_runs);
    if (!s) return state.SkipWithError("a run failed");
    const double direct = median((*s)[1]), client = median((*s)[2]), command = median((*s)[3]);
    report_ratio(state, "install: restricted through otwrapd vs the same user's crontab - direct", median((*s)[0]),
                 direct, 1.15, true);
    state.counters["client_ms"] = client;
    state.counters["command_ms"] = command;
    std::printf("  the same sent by a static client run as the user: %.3f ms, ratio %.3f (no goal)\n", client,
                client / direct);
    std::printf("  the same through the command (a fetch, then the install): %.3f ms, ratio %.3f (no goal)\n", command,
                command / direct);
  }
}

// ---- Raw fetches.

// n fetches as uid, one connection each, one after the other, in a forked
// client. A fetch turned away (a failure record) is counted and tried again;
// the exit status is that count (at most 250), 251 and above a failure.
pid_t fetch_client(uid_t uid, long n, const char* socket_path) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  gid_t gid = uid;
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(251);
  P::Request r;
  r.namespace_ = std::string(P::CRON_NAMESPACE);
  r.module = std::string(P::CRON_MODULE);
  r.function = std::string(P::FETCH_FUNCTION);
  r.env = boost::json::object();
  const std::string request = P::encode_request(r);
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
Throughput throughput(int clients, long each, const char* socket_path = kSocket) {
  const double t0 = now_ms();
  std::vector<pid_t> pids;
  Throughput out;
  bool ok = true;
  for (int i = 0; i < clients; ++i) {
    const pid_t p = fetch_client(kFirstUser + static_cast<uid_t>(i), each, socket_path);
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

long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Rounds of one client and of 16 in turn, since this host's speed drifts
// over seconds: the rates of the rounds that succeeded, for their medians.
struct Scaling {
  std::vector<double> ones{}, sixteens{};
  long turned_away_one = 0, turned_away_sixteen = 0;
  bool failed = false;  // a round had a fetch fail
};

Scaling scaling(const char* socket_path) {
  Scaling out;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool single = (k + round) % 2 == 0;
      const Throughput t = throughput(single ? 1 : kUsers, 2'000 / kRounds * 2, socket_path);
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

void BM_Fetches(benchmark::State& state) {
  World& w = world();
  if (w.error) return state.SkipWithError(w.error->c_str());
  for (auto _ : state) {
    throughput(kUsers, 50);  // warm-up
    const Scaling daemon = scaling(kSocket);
    if (daemon.failed) return state.SkipWithError("a fetch failed");
    Throughput one{median(daemon.ones), daemon.turned_away_one};
    Throughput sixteen{median(daemon.sixteens), daemon.turned_away_sixteen};
    // The floor, in rounds of its own the same way.
    double floor_ratio = -1;
    const pid_t floor = start_floor();
    if (floor > 0) {
      const Scaling f = scaling(kFloorSocket);
      ::kill(floor, SIGKILL);
      ::waitpid(floor, nullptr, 0);
      if (!f.ones.empty() && !f.sixteens.empty()) floor_ratio = median(f.sixteens) / median(f.ones);
    }
    const long rss_before = status_kib(w.daemon, "VmRSS:");
    const Throughput many = throughput(kUsers, g_requests / kUsers);
    if (many.per_second < 0) return state.SkipWithError("a fetch failed");
    const long rss_after = status_kib(w.daemon, "VmRSS:"), hwm = status_kib(w.daemon, "VmHWM:");
    state.SetIterationTime(1.0 / sixteen.per_second);
    state.counters["one_client_per_s"] = one.per_second;
    state.counters["clients16_per_s"] = sixteen.per_second;
    state.counters["ratio"] = sixteen.per_second / one.per_second;
    state.counters["goal"] = 8;
    state.counters["floor_ratio"] = floor_ratio;
    state.counters["turned_away"] = static_cast<double>(one.turned_away + sixteen.turned_away + many.turned_away);
    state.counters["listener_VmHWM_KiB"] = static_cast<double>(hwm);
    state.counters["listener_VmRSS_before_KiB"] = static_cast<double>(rss_before);
    state.counters["listener_VmRSS_after_KiB"] = static_cast<double>(rss_after);
    std::printf(
        "fetches: one client %.0f/s, 16 clients %.0f/s: ratio %.2f (goal >= 8); "
        "%ld more at %.0f/s: listener VmHWM %ld KiB (goal <= 4096), VmRSS %ld -> %ld KiB; "
        "sequential fetches turned away as too many in service: %ld, %ld, %ld (each counted at most 250 "
        "per client)\n",
        one.per_second, sixteen.per_second, sixteen.per_second / one.per_second, g_requests, many.per_second, hwm,
        rss_before, rss_after, one.turned_away, sixteen.turned_away, many.turned_away);
    std::printf("  bench/c/fork_floor, a process per connection and no work: 16 clients / one %.2f\n", floor_ratio);
  }
}

BENCHMARK(BM_List)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Install)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fetches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) g_runs = std::max(1, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--requests=", 11) == 0) g_requests = std::max(16L, std::atol(argv[i] + 11));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  World& w = world();
  if (w.daemon > 0) {
    ::kill(w.daemon, SIGTERM);
    ::waitpid(w.daemon, nullptr, 0);
  }
  if (!w.dir.empty()) {
    // Leaving the namespace's tmpfs behind is enough: the directory under it
    // on the host is empty.
    ::umount2(w.dir.c_str(), MNT_DETACH);
    ::rmdir(w.dir.c_str());
  }
  return 0;
}
