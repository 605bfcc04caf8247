// The account lookup on a large password file: the last of 100,000 accounts
// (about 8 MB) found by name and by uid from an empty cache, against
// - a bare scan written here: open, read() in 128 KiB chunks, memmem();
// - the C library's getpwnam/getpwuid (files backend) on the same file,
//   which this process bind-mounts over /etc/passwd in a private mount
//   namespace (root only; otherwise those rows are skipped).
// - the floor: the same file read in the search's windows (128 KiB reads)
//   and memchr'd for a byte it never holds, the least any search can cost;
//   against it also uid 0 at the end of a second file (the superuser after
//   100,000 accounts: the two-byte needle ":0"). No goal here: the
//   command's goal against the floor (1.05x) is for whole processes, in
//   command_bench.
// The ratios against the bare scan and the floor are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/PwCache.hpp"
#include "Ostrel/PwCache/Cache.hpp"

namespace PC = Ostrel::PwCache;

namespace {

// Root's line counts towards this number, so the loop in generate() runs from 1 to 99,999 and the
// file has exactly 100,000 lines.
constexpr int kAccounts = 100000;
std::string g_dir;
std::string g_passwd;
// The lookup targets, kept as text because needles are built from them and answers are compared
// with them. generate() fills them before a benchmark runs: user199999 and 109999.
std::string g_last_name;
std::string g_last_uid;
std::string g_root_last;  // the same accounts, then root
// Turns true only as the last step of enter_namespace(). Until then the C library rows skip
// themselves and show g_glibc_why, so each early return there must set the reason first.
bool g_glibc_ready = false;
std::string g_glibc_why = "not tried";

// Adding 100000 gives every name six digits (user100001 to user199999), so no name is a prefix of
// another and the lines stay of nearly equal length.
std::string name_of(int i) { return "user" + std::to_string(100000 + i); }

// O_EXCL makes an existing file an error instead of overwriting it. The loop carries on after a
// short write, and a result of 0 counts as failure so that it cannot spin. Failures are thrown and
// end the run in main.
void write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) throw std::runtime_error("write " + path);
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// Hosting accounts of about 80 bytes each; the gid often repeats a uid so
// that the uid search must skip values in the wrong field.
void generate() {
  // mkdtemp writes the chosen name into this array, which must therefore be writable. g_dir takes
  // a copy because the array is gone when the function returns.
  char tmpl[] = "/tmp/ostrel-pwbench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  g_dir = tmpl;
  g_passwd = g_dir + "/passwd";
  std::string text = "root:x:0:0:root:/root:/bin/bash\n";
  text.reserve(8'500'000);
  const char* shells[] = {"/bin/bash", "/usr/sbin/nologin", "/usr/local/vembrel/bin/bash", "/bin/sh"};
  for (int i = 1; i < kAccounts; ++i) {
    const std::string name = name_of(i);
    const int uid = 10000 + i;
    // For i = 7 the uid is 10007 and the gid 10008, which is the uid of the next account. A search
    // for ":10008:" therefore meets the gid one line before the right uid. No gid equals the last
    // uid, 109999, since 99,998 is not a multiple of 7.
    const int gid = (i % 7 == 0) ? 10000 + (i + 1) : 100;
    text += name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + ":Hosting account " + std::to_string(i) +
            ",,,:/home/" + name + ":" + shells[i % 4] + "\n";
    // The last line is the worst case for a search from the start: the whole file has to be passed
    // before the match.
    if (i == kAccounts - 1) {
      g_last_name = name;
      g_last_uid = std::to_string(uid);
    }
  }
  write_file(g_passwd, text);
  std::printf("password file: %s, %zu bytes, %d lines\n", g_passwd.c_str(), text.size(), kAccounts);
  g_root_last = g_dir + "/passwd-root-last";
  // The offset just past root's newline, 32 here. Moving those 32 bytes to the end keeps size and
  // content equal to the first file, with only root's place changed. No other line holds ":0",
  // since the uids and gids written above all start with 1.
  const std::size_t first_nl = text.find('\n') + 1;
  write_file(g_root_last, text.substr(first_nl) + text.substr(0, first_nl));
}

// FTW_DEPTH visits the content before its directory, so remove() finds the directory already
// empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_dir() {
  if (g_dir.empty()) return;
  ::nftw(
      g_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
      FTW_DEPTH | FTW_PHYS);
}

// Only this process's view of /etc changes.
void enter_namespace() {
  if (::geteuid() != 0) {
    g_glibc_why = "not running as root";
    return;
  }
  // A new namespace starts with copies of the mounts, and these can still be shared with the
  // host's. Making everything under / private first keeps the bind mounts below from spreading
  // there.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_glibc_why = std::string("no private mount namespace: ") + ::strerror(errno);
    return;
  }
  const std::string nsswitch = g_dir + "/nsswitch.conf";
  int fd = ::open(nsswitch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // Naming files as the only source keeps getpwnam and getpwuid from asking other services, whose
  // time would be counted as the file search. The write leaves out the array's closing NUL byte.
  const char conf[] = "passwd: files\ngroup: files\n";
  if (fd < 0 || ::write(fd, conf, sizeof conf - 1) != static_cast<ssize_t>(sizeof conf - 1)) {
    g_glibc_why = "cannot write nsswitch.conf";
    return;
  }
  ::close(fd);
  // An empty directory mounted over nscd's hides its socket, so the C library cannot get answers
  // from that caching daemon and has to read the file. Where the directory does not exist, the
  // mount is skipped.
  const std::string empty = g_dir + "/empty";
  ::mkdir(empty.c_str(), 0755);
  struct stat st {};
  if (::mount(g_passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0 ||
      (::stat("/var/run/nscd", &st) == 0 && ::mount(empty.c_str(), "/var/run/nscd", nullptr, MS_BIND, nullptr) != 0)) {
    g_glibc_why = std::string("bind mount failed: ") + ::strerror(errno);
    return;
  }
  // Mounts that succeed do not prove that the library uses them. Finding an account that exists
  // only in the generated file does, and only then are the C library rows let run.
  struct passwd* pw = ::getpwnam(g_last_name.c_str());
  if (!pw) {
    g_glibc_why = "the C library does not see the generated file";
    return;
  }
  g_glibc_ready = true;
}

// g_passwd is a global that does not change after generate(), so the pointer stays valid for the
// whole run. The euid is passed as 0 whoever runs the program, which gives the lookup the same
// input with and without root.
PC::Sources sources() { return PC::Sources{.passwd_file = g_passwd.c_str(), .euid = 0}; }

void BM_PwCache_ByName(benchmark::State& state) {
  PC::_want_encrypted_password(false);
  const PC::Sources s = sources();
  for (auto _ : state) {
    // Clearing inside the loop makes every iteration a full search; otherwise later ones could be
    // answered from the cache. The cost of clearing is part of the measured time.
    PC::Cache::clear();
    auto v = PC::_getpwnam_value(g_last_name, s);
    if (v != g_last_uid) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(v);
  }
}
void BM_PwCache_ByUid(benchmark::State& state) {
  PC::_want_encrypted_password(false);
  const PC::Sources s = sources();
  for (auto _ : state) {
    PC::Cache::clear();
    auto v = PC::_getpwuid_value(g_last_uid, s);
    // The lookup by uid gives a name, the one by name gives a uid as text. A wrong answer marks
    // the run as an error, and RatioReporter then leaves its time out.
    if (v != g_last_name) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(v);
  }
}

// The reference: the least a chunked substring search of the file costs.
bool bare_scan(const std::string& needle) {
  int fd = ::open(g_passwd.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Static, so that only the first call pays for the allocation. The extra 256 bytes hold the tail
  // carried over from the previous chunk, which limits a needle to 257 bytes.
  static std::vector<char> buf(131072 + 256);
  std::size_t keep = 0;
  bool found = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + keep, 131072);
    // End of file and a read error both end the search here, and the result is then "not found"
    // unless an earlier chunk matched.
    if (n <= 0) break;
    const std::size_t len = keep + static_cast<std::size_t>(n);
    if (::memmem(buf.data(), len, needle.data(), needle.size())) {
      found = true;
      break;
    }
    // The last needle.size() - 1 bytes move to the front, so a match split across two reads is
    // still seen. For "\nuser199999:" (12 bytes) that is 11, too few to hold a whole match again.
    // The min covers a read shorter than the tail.
    keep = std::min(needle.size() - 1, len);
    ::memmove(buf.data(), buf.data() + len - keep, keep);
  }
  ::close(fd);
  return found;
}

void BM_BareScan_ByName(benchmark::State& state) {
  // The newline ties the name to the start of a line and the colon to its end, so the home
  // directory, which repeats the name, cannot match.
  const std::string needle = "\n" + g_last_name + ":";
  for (auto _ : state)
    if (!bare_scan(needle)) state.SkipWithError("not found");
}
void BM_BareScan_ByUid(benchmark::State& state) {
  const std::string needle = ":" + g_last_uid + ":";
  for (auto _ : state)
    if (!bare_scan(needle)) state.SkipWithError("not found");
}

// The same needle as the search uses (it checks the field's end itself).
void BM_BareScan_ByUidNoEnd(benchmark::State& state) {
  // Without the closing colon a needle could also match a longer number. For 109999 it cannot,
  // because that is the largest uid or gid in the file, so this scan stops at the same line as the
  // one above.
  const std::string needle = ":" + g_last_uid;
  for (auto _ : state)
    if (!bare_scan(needle)) state.SkipWithError("not found");
}

void BM_Glibc_ByName(benchmark::State& state) {
  if (!g_glibc_ready) {
    state.SkipWithError(("C library rows skipped: " + g_glibc_why).c_str());
    return;
  }
  for (auto _ : state) {
    struct passwd* pw = ::getpwnam(g_last_name.c_str());
    if (!pw) state.SkipWithError("not found");
    benchmark::DoNotOptimize(pw);
  }
}
void BM_Glibc_ByUid(benchmark::State& state) {
  if (!g_glibc_ready) {
    state.SkipWithError(("C library rows skipped: " + g_glibc_why).c_str());
    return;
  }
  // Converted before the loop, so that parsing the text is not timed.
  const uid_t uid = static_cast<uid_t>(std::stoul(g_last_uid));
  for (auto _ : state) {
    struct passwd* pw = ::getpwuid(uid);
    if (!pw) state.SkipWithError("not found");
    benchmark::DoNotOptimize(pw);
  }
}

// Both roads timed alternately in one loop, so that a change in the load of
// the machine hits both alike; the counter is the ratio of the sums.
double now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // A double holds whole nanoseconds exactly up to 2^53, about 104 days on this clock; beyond that
  // the steps are 2 ns, far below the times measured here.
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}
template <class Ours, class Reference>
void paired(benchmark::State& state, Ours ours, Reference reference) {
  double t_ours = 0, t_ref = 0;
  for (auto _ : state) {
    double t0 = now_ns();
    ours();
    // One reading ends the first road and starts the second, so nothing falls between them. The
    // row's own time covers both roads together and says little; the counter is the result.
    double t1 = now_ns();
    reference();
    double t2 = now_ns();
    t_ours += t1 - t0;
    t_ref += t2 - t1;
  }
  // Dividing sums gives longer iterations more weight. With 2 and 4 against 1 and 3 the result is
  // 6 / 4 = 1.50, where the mean of the single ratios would be 1.67.
  state.counters["ratio"] = t_ours / t_ref;
}
void BM_Paired_ByName(benchmark::State& state) {
  const PC::Sources s = sources();
  const std::string needle = "\n" + g_last_name + ":";
  PC::_want_encrypted_password(false);
  paired(
      state,
      [&] {
        PC::Cache::clear();
        if (PC::_getpwnam_value(g_last_name, s) != g_last_uid) state.SkipWithError("wrong answer");
      },
      [&] { benchmark::DoNotOptimize(bare_scan(needle)); });
}
void BM_Paired_ByUid(benchmark::State& state) {
  const PC::Sources s = sources();
  const std::string needle = ":" + g_last_uid + ":";
  PC::_want_encrypted_password(false);
  paired(
      state,
      [&] {
        PC::Cache::clear();
        if (PC::_getpwuid_value(g_last_uid, s) != g_last_name) state.SkipWithError("wrong answer");
      },
      [&] { benchmark::DoNotOptimize(bare_scan(needle)); });
}
void BM_Paired_GlibcByName(benchmark::State& state) {
  if (!g_glibc_ready) {
    state.SkipWithError(("C library rows skipped: " + g_glibc_why).c_str());
    return;
  }
  const PC::Sources s = sources();
  PC::_want_encrypted_password(false);
  // The C library takes the first place here and the cache is the reference, so a ratio above 1
  // means that the cache is faster.
  paired(
      state, [&] { benchmark::DoNotOptimize(::getpwnam(g_last_name.c_str())); },
      [&] {
        PC::Cache::clear();
        benchmark::DoNotOptimize(PC::_getpwnam_value(g_last_name, s));
      });
}
void BM_Paired_GlibcByUid(benchmark::State& state) {
  if (!g_glibc_ready) {
    state.SkipWithError(("C library rows skipped: " + g_glibc_why).c_str());
    return;
  }
  const PC::Sources s = sources();
  const uid_t uid = static_cast<uid_t>(std::stoul(g_last_uid));
  PC::_want_encrypted_password(false);
  paired(
      state, [&] { benchmark::DoNotOptimize(::getpwuid(uid)); },
      [&] {
        PC::Cache::clear();
        benchmark::DoNotOptimize(PC::_getpwuid_value(g_last_uid, s));
      });
}
// The floor: every byte read in the same windows and looked at once.
bool floor_scan(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // No room for a tail is needed, unlike in bare_scan: a single byte cannot be split across two
  // reads.
  static std::vector<char> buf(131072);
  bool found = false;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0)
    if (::memchr(buf.data(), '\001', static_cast<std::size_t>(n))) found = true;
  ::close(fd);
  // The generated text has no such byte, so this is true after a full pass. Returning it makes the
  // memchr results count, so the compiler cannot drop the scan.
  return !found;
}
void BM_Paired_ByNameFloor(benchmark::State& state) {
  const PC::Sources s = sources();
  PC::_want_encrypted_password(false);
  paired(
      state,
      [&] {
        PC::Cache::clear();
        if (PC::_getpwnam_value(g_last_name, s) != g_last_uid) state.SkipWithError("wrong answer");
      },
      [&] { benchmark::DoNotOptimize(floor_scan(g_passwd)); });
}
void BM_Paired_ByUidFloor(benchmark::State& state) {
  const PC::Sources s = sources();
  PC::_want_encrypted_password(false);
  paired(
      state,
      [&] {
        PC::Cache::clear();
        if (PC::_getpwuid_value(g_last_uid, s) != g_last_name) state.SkipWithError("wrong answer");
      },
      [&] { benchmark::DoNotOptimize(floor_scan(g_passwd)); });
}
void BM_Paired_Uid0LastFloor(benchmark::State& state) {
  // Both roads must use the second file: here root is the last line, while in g_passwd it is the
  // first and would be found at once.
  const PC::Sources s{.passwd_file = g_root_last.c_str(), .euid = 0};
  PC::_want_encrypted_password(false);
  paired(
      state,
      [&] {
        PC::Cache::clear();
        if (PC::_getpwuid_value("0", s) != "root") state.SkipWithError("wrong answer");
      },
      [&] { benchmark::DoNotOptimize(floor_scan(g_root_last)); });
}
// Repetitions make the library add aggregate rows, among them the median that RatioReporter looks
// for. With a single repetition there would be none, and the paired ratios would print as n/a.
BENCHMARK(BM_Paired_ByNameFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Paired_ByUidFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Paired_Uid0LastFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Paired_ByName)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Paired_ByUid)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Paired_GlibcByName)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Paired_GlibcByUid)->Unit(benchmark::kMicrosecond)->Repetitions(5);

BENCHMARK(BM_BareScan_ByName)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PwCache_ByName)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Glibc_ByName)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_BareScan_ByUid)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_BareScan_ByUidNoEnd)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PwCache_ByUid)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Glibc_ByUid)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Keeps the best time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare function name, without the repetition suffix of the printed row, so main can
  // look rows up by the names of the functions. Values are in the row's unit, microseconds for all
  // rows here, which cancels out in a ratio.
  std::map<std::string, double> ns;
  std::map<std::string, double> paired;  // median "ratio" counter
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        auto c = r.counters.find("ratio");
        if (c != r.counters.end()) paired[r.run_name.function_name] = c->second.value;
      }
      if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration) {
        // The fastest repetition: the least disturbed by other work.
        const std::string name = r.run_name.function_name;
        const double t = r.GetAdjustedRealTime();
        auto it = ns.find(name);
        if (it == ns.end() || t < it->second) ns[name] = t;
      }
    }
    // The base class still prints the usual table; this class only collects on the way.
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_paired(const RatioReporter& rep, const std::string& what, const std::string& name) {
  auto it = rep.paired.find(name);
  // A row is absent when a filter left it out or when it was skipped, as the C library rows are
  // without root.
  if (it == rep.paired.end())
    std::printf("%-44s n/a\n", what.c_str());
  else
    std::printf("%-44s %.2fx\n", what.c_str(), it->second);
}

void print_ratio(const RatioReporter& rep, const std::string& what, const std::string& a, const std::string& b) {
  auto ia = rep.ns.find(a), ib = rep.ns.find(b);
  if (ia == rep.ns.end() || ib == rep.ns.end()) {
    std::printf("%-44s n/a\n", what.c_str());
    return;
  }
  // The first row over the second: 900 us against 750 us prints 1.20x.
  std::printf("%-44s %.2fx\n", what.c_str(), ia->second / ib->second);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    generate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Needs the files and the last name from generate(). unshare acts on the calling thread, so this
  // comes before the benchmarks start. A failure here costs only the C library rows, whereas one
  // in generate() leaves nothing to measure and ends the program.
  enter_namespace();
  if (!g_glibc_ready) std::printf("C library rows skipped: %s\n", g_glibc_why.c_str());
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nratios, timed alternately in one loop (median of 5; goal: PwCache / bare scan <= 1.25)\n");
  print_paired(rep, "by name: PwCache / bare scan", "BM_Paired_ByName");
  print_paired(rep, "by uid:  PwCache / bare scan", "BM_Paired_ByUid");
  print_paired(rep, "by name: PwCache / floor", "BM_Paired_ByNameFloor");
  print_paired(rep, "by uid:  PwCache / floor", "BM_Paired_ByUidFloor");
  print_paired(rep, "uid 0 last: PwCache / floor", "BM_Paired_Uid0LastFloor");
  print_paired(rep, "by name: C library / PwCache", "BM_Paired_GlibcByName");
  print_paired(rep, "by uid:  C library / PwCache", "BM_Paired_GlibcByUid");
  std::printf("\nratios of the separate rows (best of 5; more exposed to other load)\n");
  print_ratio(rep, "by name: PwCache / bare scan", "BM_PwCache_ByName", "BM_BareScan_ByName");
  print_ratio(rep, "by uid:  PwCache / bare scan", "BM_PwCache_ByUid", "BM_BareScan_ByUid");
  print_ratio(rep, "by uid:  PwCache / bare scan without ':' after", "BM_PwCache_ByUid", "BM_BareScan_ByUidNoEnd");
  print_ratio(rep, "by name: C library / PwCache", "BM_Glibc_ByName", "BM_PwCache_ByName");
  print_ratio(rep, "by uid:  C library / PwCache", "BM_Glibc_ByUid", "BM_PwCache_ByUid");
  print_ratio(rep, "by name: C library / bare scan", "BM_Glibc_ByName", "BM_BareScan_ByName");
  benchmark::Shutdown();
  // Last, because the scans open the files by path again in each iteration.
  remove_dir();
  return 0;
}
