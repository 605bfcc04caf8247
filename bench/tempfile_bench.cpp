// The temporary file of an edit, made and removed through the temp-file
// object (exclusive create, suffix rename, cleanup), beside mkstemp(3) and
// unlink in the same directory; and the name hash beside std::hash. The
// figures that matter are the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include "bench/RatioReporter.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "Ostrel/Hash.hpp"
#include "Ostrel/TempFile.hpp"

namespace {

std::string g_dir;

void BM_TempFileFileAndCleanup(benchmark::State& state) {
  // Built once per call, outside the timed loop, so setting up the object is not measured. Both
  // file benchmarks work in g_dir.
  Ostrel::TempFile::TempFile t(Ostrel::TempFile::Options{{std::string(Ostrel::TempFile::OPT_PATH), g_dir}});
  for (auto _ : state) {
    std::optional<Ostrel::TempFile::Created> c = t.file();
    if (!c) state.SkipWithError("file() failed");
    benchmark::DoNotOptimize(c);
    c.reset();
    t.cleanup();
  }
}

void BM_MkstempAndUnlink(benchmark::State& state) {
  const std::string tmpl = g_dir + "/ref.XXXXXX";
  for (auto _ : state) {
    // mkostemp writes the chosen name over the six X in place, so each pass needs a fresh copy; a
    // name already filled in would fail with EINVAL.
    std::string name = tmpl;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) state.SkipWithError("mkostemp failed");
    ::close(fd);
    ::unlink(name.c_str());
  }
}

const std::string kText = "0.12345678901234567:123456:1766271234";

void BM_Fnv1a(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Ostrel::Hash::fnv1a_32(kText));
}

void BM_StdHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(kText));
}

// UseRealTime measures wall time and appends "/real_time" to the reported name, which the lookups
// in main must spell out. The hash pair keeps its plain names.
BENCHMARK(BM_TempFileFileAndCleanup)->UseRealTime();
BENCHMARK(BM_MkstempAndUnlink)->UseRealTime();
BENCHMARK(BM_Fnv1a);
BENCHMARK(BM_StdHash);


void print_ratio(const RatioReporter& r, const char* what, const std::string& a, const std::string& b,
                 const char* goal) {
  // A name missing from the map, such as a benchmark left out by a filter, or a zero divisor
  // prints nothing. Times of 6 and 2 give 3.000; the goal is only printed, never compared.
  const auto x = r.times.find(a), y = r.times.find(b);
  if (x != r.times.end() && y != r.times.end() && y->second > 0)
    std::printf("ratio %s = %.3f (goal %s)\n", what, x->second / y->second, goal);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/ostrel-tempfile-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  // Must be set before the benchmarks run, since their bodies read it. The rmdir below removes
  // only an empty directory, so files must not be left behind.
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::rmdir(tmpl);
  print_ratio(reporter, "tempfile/mkstemp", "BM_TempFileFileAndCleanup/real_time", "BM_MkstempAndUnlink/real_time",
              "<= 3");
  print_ratio(reporter, "fnv1a/std::hash", "BM_Fnv1a", "BM_StdHash", "<= 3");
  return 0;
}
