// Whole-process comparisons of the crontab command against floors measured
// in the same run, as ratios of medians over interleaved runs:
//
//   HandOver    "crontab -l" of an ordinary caller (handed over to the real
//               /usr/bin/crontab) against bench/c/handover_floor, a static C
//               hop that only calls getpwuid(3), stats the target and
//               execv(2)s it. Goal: at most 1.02x. The system crontab run
//               directly is shown for orientation.
//   DaemonRoad  "crontab -l" of a restricted caller against the scripted
//               daemon, against bench/c/otwrapd_client sending the very same
//               request bytes to the same daemon. Goal: at most 1.20x.
//   Lookup      "crontab -l" of a caller on line 100,001 of an 8 MB password
//               file, handed over to /bin/true (bind-mounted over
//               /usr/bin/crontab), against the same hop (handover_floor:
//               glibc's getpwuid parses the same file) and against
//               bench/c/lookup_floor, which only reads the file in the
//               search's windows and memchr's each one for a byte that never
//               occurs before the same exec. Goals: at most 0.25x the hop,
//               1.05x the floor.
//
// Every program timed or measured is run from a fresh copy (install_copy):
// the linker's own output sits in the page cache in small pages and starts
// measurably slower than an installed copy.
//
// Peak resident memory of a run comes from wait4(2) in bench/c/peak_rss, a
// small launcher (the maximum over the process's life, the image after an
// exec included; a child of this large process would inherit its high-water
// mark). Goal, either road: at most 1.7 MiB. On the hand-over road the
// system crontab's own memory would hide the command's, so the command's
// peak there is taken with bench/c/exit_zero as the hand-over target (in a
// mount namespace of its own); exit_zero alone is shown beside it.
//
// The daemon road needs a restricted caller and the daemon at the fixed
// socket path: the benchmark enters a private mount namespace (root only),
// mounts a tmpfs over /usr/local for the socket and bind-mounts a password
// file that gives uid 0 a restricted shell. Nothing on the host changes.
// The rows with /bin/true as the target enter a mount namespace of their own
// and return to the previous one when done.
//
// The run ends with a table of every goal: the figure, as a ratio, and
// whether it is met.
//
//   build/bench/command_bench [--runs=N]     (default 400 interleaved rounds)
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <vector>

#include "Ostrel/Wrap/Protocol.hpp"

extern char** environ;

namespace {

int g_runs = 400;
bool g_daemon_started = false;
const std::string kBuild = OSTREL_BUILD_DIR;
const std::string kSystemCrontab = "/usr/bin/crontab";
const std::string kSocket(Ostrel::Wrap::Protocol::SOCKET_PATH);
const std::string kSocketDir = kSocket.substr(0, kSocket.rfind('/'));

constexpr double kRssGoalKiB = 1.7 * 1024;

// The figures of the closing table, in the order measured.
struct Figure {
  std::string what;
  double ratio;
  double goal;
};
std::vector<Figure> g_figures;

void figure(const std::string& what, double ratio, double goal) { g_figures.push_back({what, ratio, goal}); }

struct Sample {
  double ms;
  long maxrss_kib;
};

// One whole process: spawn, wait, wall-clock time and peak RSS. Output goes
// to /dev/null; standard input is /dev/null.
Sample run_once(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return {-1, 0};
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&fa);
  return {(t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6, ru.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Series {
  std::vector<double> ms;
  long max_rss = 0;
};

// Interleaved rounds: every round runs each command once, in a rotating
// order, so drift of the machine hits all of them alike.
std::vector<Series> interleave(const std::vector<std::vector<std::string>>& commands, int rounds) {
  std::vector<Series> out(commands.size());
  for (int w = 0; w < 10; ++w)
    for (const auto& c : commands) run_once(c);
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < commands.size(); ++k) {
      size_t i = (k + static_cast<size_t>(r)) % commands.size();
      Sample s = run_once(commands[i]);
      out[i].ms.push_back(s.ms);
    }
  }
  return out;
}

bool executable(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// The largest peak RSS (KiB) over a few runs through the launcher; 0 when it
// cannot be measured.
long peak_rss(std::vector<std::string> argv, int runs = 20) {
  const std::string launcher = kBuild + "/peak_rss";
  if (!executable(launcher)) return 0;
  argv.insert(argv.begin(), launcher);
  long most = 0;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[64] = {};
    ssize_t n = rc == 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    if (n > 0) most = std::max(most, std::atol(buf));
  }
  return most;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Copies an executable as an installer does (written afresh, mode 0755) into
// dir; returns the copy's path, or an empty string.
std::string install_copy(const std::string& from, const std::string& dir) {
  const std::string to = dir + "/" + from.substr(from.rfind('/') + 1);
  const std::string bytes = slurp(from);
  if (bytes.empty()) return {};
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return {};
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  const bool ok = off == bytes.size() && ::fchmod(fd, 0755) == 0;
  ::close(fd);
  return ok ? to : std::string();
}

// A directory for the copies of one row; removed with them by drop_copies().
std::string copy_dir() {
  char tmpl[] = "/tmp/ostrel-bench-bin-XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

void drop_copies(const std::string& dir, const std::vector<std::string>& copies) {
  for (const std::string& f : copies)
    if (!f.empty()) unlink(f.c_str());
  if (!dir.empty()) rmdir(dir.c_str());
}

void BM_HandOver(benchmark::State& state) {
  if (!executable(kSystemCrontab) || !executable(kBuild + "/crontab") || !executable(kBuild + "/handover_floor")) {
    state.SkipWithError("needs /usr/bin/crontab (scripts/setup bench installs cron), crontab and handover_floor");
    return;
  }
  const std::string dir = copy_dir();
  const std::string ours = install_copy(kBuild + "/crontab", dir),
                    floor = install_copy(kBuild + "/handover_floor", dir);
  if (ours.empty() || floor.empty()) {
    state.SkipWithError("cannot copy crontab and handover_floor");
    drop_copies(dir, {ours, floor});
    return;
  }
  for (auto _ : state) {
    auto s = interleave({{ours, "-l"}, {floor, "-l"}, {kSystemCrontab, "-l"}}, g_runs);
    const double m_ours = median(s[0].ms), m_floor = median(s[1].ms), m_sys = median(s[2].ms);
    s[0].max_rss = peak_rss({ours, "-l"});
    s[1].max_rss = peak_rss({floor, "-l"});
    s[2].max_rss = peak_rss({kSystemCrontab, "-l"});
    state.counters["system_maxrss_KiB"] = static_cast<double>(s[2].max_rss);
    state.SetIterationTime(m_ours / 1e3);
    state.counters["ours_ms"] = m_ours;
    state.counters["floor_ms"] = m_floor;
    state.counters["system_ms"] = m_sys;
    state.counters["ratio"] = m_ours / m_floor;
    state.counters["goal"] = 1.02;
    state.counters["ours_maxrss_KiB"] = static_cast<double>(s[0].max_rss);
    state.counters["floor_maxrss_KiB"] = static_cast<double>(s[1].max_rss);
    std::printf(
        "hand-over road: crontab -l %.3f ms, static C hop %.3f ms, system crontab alone %.3f ms: "
        "ratio %.3f (goal <= 1.02); peak RSS of the whole road %ld KiB (hop %ld, system crontab %ld)\n",
        m_ours, m_floor, m_sys, m_ours / m_floor, s[0].max_rss, s[1].max_rss, s[2].max_rss);
    figure("hand-over road: crontab -l / static C hop", m_ours / m_floor, 1.02);
  }
  drop_copies(dir, {ours, floor});
}

// The daemon and the restricted caller, inside this process's own mount
// namespace; set up once.
struct DaemonSetup {
  std::optional<std::string> error;
  pid_t daemon = -1;
  std::string dir;
  std::string request;       // the command's own fetch request, as recorded
  std::string ours, client;  // the copies that are timed
};

DaemonSetup& daemon_setup() {
  static DaemonSetup s = [] {
    g_daemon_started = true;
    DaemonSetup d;
    if (geteuid() != 0) {
      d.error = "needs root for a private mount namespace";
      return d;
    }
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      d.error = "mkdtemp failed";
      return d;
    }
    d.dir = tmpl;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=755") != 0) {
      d.error = std::string("private mount namespace: ") + std::strerror(errno);
      return d;
    }
    mkdir("/usr/local/ostrel", 0755);
    mkdir(kSocketDir.c_str(), 0755);
    const std::string passwd = d.dir + "/passwd";
    { std::ofstream(passwd) << "root:x:0:0:root:/root:/usr/local/bin/dallow\n"; }
    if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      d.error = std::string("bind /etc/passwd: ") + std::strerror(errno);
      return d;
    }
    // A fetch answer with a short crontab, read from a file by the daemon.
    const std::string answer = d.dir + "/answer";
    { std::ofstream(answer) << R"({"status":1,"statusmsg":"OK","data":{"crontab":"*/5 * * * * /usr/bin/true\n"}})"; }
    const std::string records = d.dir + "/records";
    mkdir(records.c_str(), 0755);
    int fds[2];
    if (pipe(fds) != 0) {
      d.error = "pipe failed";
      return d;
    }
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::string prog = kBuild + "/otwrapd_script", at = "@" + answer;
      execl(prog.c_str(), prog.c_str(), "--socket", kSocket.c_str(), "--record-dir", records.c_str(), at.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(fds[0], buf, sizeof buf - 1) <= 0 || std::string(buf) != "ready\n") {
      close(fds[0]);
      d.error = "otwrapd_script did not start (is it built?)";
      return d;
    }
    close(fds[0]);
    d.daemon = pid;
    d.ours = install_copy(kBuild + "/crontab", d.dir);
    d.client = install_copy(kBuild + "/otwrapd_client", d.dir);
    if (d.ours.empty() || d.client.empty()) {
      d.error = "cannot copy crontab and otwrapd_client";
      return d;
    }
    // One run of the command records the exact request the C client replays.
    run_once({d.ours, "-l"});
    d.request = slurp(records + "/request-1");
    if (d.request.empty()) d.error = "the command sent no request";
    return d;
  }();
  return s;
}

void BM_DaemonRoad(benchmark::State& state) {
  if (!executable(kBuild + "/crontab") || !executable(kBuild + "/otwrapd_client")) {
    state.SkipWithError("needs crontab and otwrapd_client built");
    return;
  }
  DaemonSetup& d = daemon_setup();
  if (d.error) {
    state.SkipWithError(d.error->c_str());
    return;
  }
  const std::string& ours = d.ours;
  const std::string& client = d.client;
  for (auto _ : state) {
    auto s = interleave({{ours, "-l"}, {client, d.request}}, g_runs);
    const double m_ours = median(s[0].ms), m_client = median(s[1].ms);
    s[0].max_rss = peak_rss({ours, "-l"});
    s[1].max_rss = peak_rss({client, d.request});
    state.SetIterationTime(m_ours / 1e3);
    state.counters["ours_ms"] = m_ours;
    state.counters["client_ms"] = m_client;
    state.counters["ratio"] = m_ours / m_client;
    state.counters["goal"] = 1.20;
    state.counters["ours_maxrss_KiB"] = static_cast<double>(s[0].max_rss);
    state.counters["client_maxrss_KiB"] = static_cast<double>(s[1].max_rss);
    std::printf(
        "daemon road: crontab -l %.3f ms, static C client %.3f ms: ratio %.3f (goal <= 1.20); "
        "peak RSS %ld KiB (goal <= %.0f; client %ld)\n",
        m_ours, m_client, m_ours / m_client, s[0].max_rss, kRssGoalKiB, s[1].max_rss);
    figure("daemon road: crontab -l / static C client", m_ours / m_client, 1.20);
    figure("peak RSS, daemon road / 1.7 MiB", static_cast<double>(s[0].max_rss) / kRssGoalKiB, 1.0);
  }
}

// ---- the lookup on a large password file ------------------------------------

// 100,000 hosting accounts of about 80 bytes, then the caller (uid 0, an
// ordinary shell) on line 100,001. No field but the caller's starts with a
// "0", so the uid search has to reach the end.
std::string lookup_passwd_text() {
  std::string text;
  text.reserve(8'200'000);
  const char* shells[] = {"/bin/bash", "/usr/sbin/nologin", "/usr/local/vembrel/bin/bash", "/bin/sh"};
  for (int i = 1; i <= 100000; ++i) {
    const std::string name = "user" + std::to_string(100000 + i);
    text += name + ":x:" + std::to_string(10000 + i) + ":" + std::to_string(i % 7 ? 100 : 10001 + i) +
            ":Hosting account " + std::to_string(i) + ",,,:/home/" + name + ":" + shells[i % 4] + "\n";
  }
  text += "root:x:0:0:root:/root:/bin/bash\n";
  return text;
}

struct LookupSetup {
  std::optional<std::string> error;
  std::string dir;
  std::string ours, hop, floor;
  int old_ns = -1;
  size_t file_bytes = 0;
};

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Enters a fresh mount namespace with a password file of the given text over
// /etc/passwd, the target (/bin/true) over /usr/bin/crontab and nscd out of reach (the
// hop must parse the file); the previous namespace is kept for leave_lookup().
LookupSetup enter_lookup(const std::string& text, const std::string& target = "/bin/true") {
  LookupSetup d;
  if (geteuid() != 0) {
    d.error = "needs root for a private mount namespace";
    return d;
  }
  if (!executable(kSystemCrontab) || !executable(target)) {
    d.error = "needs /usr/bin/crontab (scripts/setup bench installs cron) as a mount point, and " + target;
    return d;
  }
  char tmpl[] = "/tmp/ostrel-lookup-XXXXXX";
  if (!mkdtemp(tmpl)) {
    d.error = std::string("mkdtemp: ") + std::strerror(errno);
    return d;
  }
  d.dir = tmpl;
  d.ours = install_copy(kBuild + "/crontab", d.dir);
  d.hop = install_copy(kBuild + "/handover_floor", d.dir);
  d.floor = install_copy(kBuild + "/lookup_floor", d.dir);
  if (d.ours.empty() || d.hop.empty() || d.floor.empty()) {
    d.error = "cannot copy crontab, handover_floor and lookup_floor (are they built?)";
    return d;
  }
  const std::string passwd = d.dir + "/passwd", empty = d.dir + "/empty";
  d.file_bytes = text.size();
  if (!write_file(passwd, text) || mkdir(empty.c_str(), 0755) != 0) {
    d.error = "cannot write the password file";
    return d;
  }
  d.old_ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (d.old_ns < 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      mount(target.c_str(), kSystemCrontab.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      (stat("/var/run/nscd", &st) == 0 && mount(empty.c_str(), "/var/run/nscd", nullptr, MS_BIND, nullptr) != 0)) {
    d.error = std::string("private mount namespace: ") + std::strerror(errno);
    return d;
  }
  return d;
}

void leave_lookup(LookupSetup& d) {
  if (d.old_ns >= 0) {
    if (setns(d.old_ns, CLONE_NEWNS) != 0) std::perror("setns(/proc/self/ns/mnt)");
    ::close(d.old_ns);
  }
  for (const std::string& f : {d.ours, d.hop, d.floor, d.dir + "/passwd"})
    if (!f.empty()) unlink(f.c_str());
  if (!d.dir.empty()) {
    rmdir((d.dir + "/empty").c_str());
    rmdir(d.dir.c_str());
  }
}

void BM_Lookup(benchmark::State& state) {
  LookupSetup d = enter_lookup(lookup_passwd_text());
  if (d.error) {
    state.SkipWithError(d.error->c_str());
    leave_lookup(d);
    return;
  }
  for (auto _ : state) {
    auto s = interleave({{d.ours, "-l"}, {d.hop, "-l"}, {d.floor, "-l"}}, g_runs);
    const double m_ours = median(s[0].ms), m_hop = median(s[1].ms), m_floor = median(s[2].ms);
    state.SetIterationTime(m_ours / 1e3);
    state.counters["ours_ms"] = m_ours;
    state.counters["hop_ms"] = m_hop;
    state.counters["floor_ms"] = m_floor;
    state.counters["ratio_hop"] = m_ours / m_hop;
    state.counters["ratio_floor"] = m_ours / m_floor;
    std::printf(
        "lookup (caller on line 100,001 of a %zu-byte password file, target /bin/true): crontab -l %.3f ms, "
        "static C hop %.3f ms, floor %.3f ms: ratio to the hop %.3f (goal <= 0.25), to the floor %.3f "
        "(goal <= 1.05)\n",
        d.file_bytes, m_ours, m_hop, m_floor, m_ours / m_hop, m_ours / m_floor);
    figure("lookup, line 100,001 of 8 MB: crontab -l / static C hop", m_ours / m_hop, 0.25);
    figure("lookup, line 100,001 of 8 MB: crontab -l / read-and-memchr floor", m_ours / m_floor, 1.05);
  }
  leave_lookup(d);
}

// The command's own peak on the hand-over road: an ordinary caller (uid 0
// with /bin/bash, the one line of the password file) handed over to
// bench/c/exit_zero, a static program that stays below it (its own peak is
// shown beside it).
void BM_HandOverMemory(benchmark::State& state) {
  const std::string target = kBuild + "/exit_zero";
  LookupSetup d = enter_lookup("root:x:0:0:root:/root:/bin/bash\n", target);
  if (d.error) {
    state.SkipWithError(d.error->c_str());
    leave_lookup(d);
    return;
  }
  for (auto _ : state) {
    const long ours = peak_rss({d.ours, "-l"}), alone = peak_rss({target, "-l"});
    state.SetIterationTime(1e-3);
    state.counters["ours_maxrss_KiB"] = static_cast<double>(ours);
    state.counters["target_maxrss_KiB"] = static_cast<double>(alone);
    std::printf(
        "hand-over road, the command's own memory: crontab -l handed over to exit_zero: peak RSS %ld KiB "
        "(goal <= %.0f; exit_zero alone %ld)\n",
        ours, kRssGoalKiB, alone);
    figure("peak RSS, hand-over road (to exit_zero) / 1.7 MiB", static_cast<double>(ours) / kRssGoalKiB, 1.0);
  }
  leave_lookup(d);
}

BENCHMARK(BM_HandOver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonRoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOverMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_figures() {
  if (g_figures.empty()) return;
  std::printf("\n%-66s %8s %8s  %s\n", "figure (ratio)", "measured", "goal", "");
  for (const Figure& f : g_figures)
    std::printf("%-66s %8.3f %8.2f  %s\n", f.what.c_str(), f.ratio, f.goal, f.ratio <= f.goal ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--runs=", 7) == 0) g_runs = std::max(1, std::atoi(argv[i] + 7));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_figures();
  if (!g_daemon_started) return 0;
  DaemonSetup& d = daemon_setup();
  if (d.daemon > 0) {
    kill(d.daemon, SIGTERM);
    waitpid(d.daemon, nullptr, 0);
  }
  if (!d.dir.empty()) {
    std::string records = d.dir + "/records";
    for (int n = 1;; ++n) {
      std::string f = records + "/request-" + std::to_string(n);
      if (unlink(f.c_str()) != 0) break;
    }
    rmdir(records.c_str());
    unlink((d.dir + "/passwd").c_str());
    unlink((d.dir + "/answer").c_str());
    if (!d.ours.empty()) unlink(d.ours.c_str());
    if (!d.client.empty()) unlink(d.client.c_str());
    rmdir(d.dir.c_str());
  }
  return 0;
}
