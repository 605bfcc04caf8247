// Whole-file loading against the floor of a single read(2) into a buffer of
// the file's exact size (open, fstat, read, close), on the same files in the
// same run. The loader's extra cost is one read that returns 0 and, for a
// file above READ_CHUNK, the chunk-then-rest split. Ratios of medians over
// interleaved rounds are printed at the end; the goal is at most 1.10x for
// a 16 MiB file and 1.25x for a 4 KiB one (a crontab), for load and loadfile.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Ostrel/LoadFile.hpp"

namespace {

std::string g_dir;

std::string make_file(const char* name, std::size_t size) {
  std::string p = g_dir + "/" + name;
  std::string content(size, 'c');
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, content.data(), size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  return p;
}

std::string floor_read(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  fstat(fd, &st);
  std::string buf(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = read(fd, buf.data(), buf.size());
  close(fd);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Load>
void ratio(const char* label, Load load, const std::string& path, int rounds, double goal) {
  std::vector<double> ours, floor;
  for (int i = 0; i < rounds; ++i) {
    double t0 = now_us();
    benchmark::DoNotOptimize(load(path));
    double t1 = now_us();
    benchmark::DoNotOptimize(floor_read(path));
    double t2 = now_us();
    ours.push_back(t1 - t0);
    floor.push_back(t2 - t1);
  }
  const double r = median(ours) / median(floor);
  std::printf("%-32s ours %.1f us, single read %.1f us, ratio %.3fx (goal <= %.2fx)\n", label, median(ours),
              median(floor), r, goal);
}

void BM_Load(benchmark::State& state, std::string path) {
  for (auto _ : state) benchmark::DoNotOptimize(Ostrel::LoadFile::load(path));
}
void BM_Loadfile(benchmark::State& state, std::string path) {
  for (auto _ : state) benchmark::DoNotOptimize(Ostrel::LoadFile::loadfile(path));
}
void BM_SingleRead(benchmark::State& state, std::string path) {
  for (auto _ : state) benchmark::DoNotOptimize(floor_read(path));
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/ostrel-loadbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  const std::string big = make_file("big", 16u << 20), small = make_file("small", 4096);

  benchmark::RegisterBenchmark("load/16MiB", BM_Load, big);
  benchmark::RegisterBenchmark("loadfile/16MiB", BM_Loadfile, big);
  benchmark::RegisterBenchmark("single_read/16MiB", BM_SingleRead, big);
  benchmark::RegisterBenchmark("load/4KiB", BM_Load, small);
  benchmark::RegisterBenchmark("loadfile/4KiB", BM_Loadfile, small);
  benchmark::RegisterBenchmark("single_read/4KiB", BM_SingleRead, small);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto load = [](const std::string& p) { return Ostrel::LoadFile::load(p); };
  auto loadfile = [](const std::string& p) { return Ostrel::LoadFile::loadfile(p); };
  ratio("load 16 MiB / single read", load, big, 101, 1.10);
  ratio("loadfile 16 MiB / single read", loadfile, big, 101, 1.10);
  ratio("load 4 KiB / single read", load, small, 20001, 1.25);
  ratio("loadfile 4 KiB / single read", loadfile, small, 20001, 1.25);
  unlink(big.c_str());
  unlink(small.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
