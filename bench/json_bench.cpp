// The JSON layer against Boost.JSON's own parse of the same bytes, each pair
// timed in the same iteration (interleaved, so both see the same machine):
// - Load of a 16 MiB answer without "\u": the repair must cost next to
//   nothing when there is nothing to repair (goal: ratio <= 1.1);
// - Load of the same answer with \u escapes in one string of ten, against
//   Boost's parse of the already-repaired text (goal: ratio <= 1.5);
// - the strict UTF-8 test on mostly-ASCII text, in GB/s (goal: >= 1), with
//   memchr over the same bytes as the reference of a plain memory scan.
// The ratios are the "ratio" counters, and are printed again at the end.
#include <benchmark/benchmark.h>

#include <boost/json/parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Ostrel/JSON.hpp"
#include "Ostrel/JSON/Unicode.hpp"
#include "Ostrel/UTF8/Strict.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 16u << 20;

std::map<std::string, double> g_ratios;

// A daemon answer of about 16 MiB: a record with many crontab entries.
// With escapes, one string of ten holds \u escapes (a BMP one and a pair).
std::string answer(bool escapes) {
  std::string a = R"({"status":1,"statusmsg":"OK","error":0,"data":{"denied":0,"entries":[)";
  unsigned strings = 0;
  auto str = [&](std::string_view plain) {
    a += '"';
    a += plain;
    if (escapes && ++strings % 10 == 0) a += R"( caf\u00e9 \ud83d\ude00)";
    a += '"';
  };
  for (unsigned i = 0; a.size() < kSize; ++i) {
    if (i) a += ',';
    a += R"({"id":)" + std::to_string(i) + R"(,"user":)";
    str("user" + std::to_string(i % 977));
    a += R"(,"schedule":)";
    str("*/5 * * * *");
    a += R"(,"command":)";
    str("/usr/bin/php /home/user/public_html/cron.php --task=cleanup --verbose > /dev/null 2>&1");
    a += R"(,"comment":)";
    str("nightly cleanup of the cache directory");
    a += R"(,"enabled":true,"weight":1.25,"tags":[)";
    str("web");
    a += ',';
    str("php");
    a += "]}";
  }
  a += "]}}";
  return a;
}

double boost_parse(const std::string& text) {
  boost::json::parse_options opt;
  opt.max_depth = Ostrel::JSON::MAX_DEPTH;
  opt.allow_invalid_utf8 = true;
  const auto t0 = Clock::now();
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::json::error_code ec;
  p.write(text.data(), text.size(), ec);
  boost::json::value v = p.release();
  benchmark::DoNotOptimize(v);
  const auto t1 = Clock::now();
  if (ec) std::abort();
  return std::chrono::duration<double>(t1 - t0).count();
}

double ostrel_load(std::string& text) {
  const auto t0 = Clock::now();
  auto v = Ostrel::JSON::Load(text, "bench");
  benchmark::DoNotOptimize(v);
  const auto t1 = Clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

void report(benchmark::State& state, const char* name, double ours, double reference) {
  const double ratio = ours / reference;
  state.counters["ratio"] = ratio;
  state.counters["ours_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
  state.counters["ref_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
  g_ratios[name] = ratio;
}

void BM_LoadWithoutEscapes(benchmark::State& state) {
  std::string text = answer(false);
  double ours = 0, reference = 0;
  for (auto _ : state) {
    reference += boost_parse(text);
    const double t = ostrel_load(text);  // nothing to repair: text unchanged
    ours += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  report(state, "Load / Boost parse, no escapes (goal <= 1.1)", ours, reference);
}

void BM_LoadWithEscapes(benchmark::State& state) {
  const std::string original = answer(true);
  std::string repaired = original;
  Ostrel::JSON::Unicode::replace_unicode_escapes_with_utf8(repaired);
  double ours = 0, reference = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = original;  // Load repairs in place
    state.ResumeTiming();
    reference += boost_parse(repaired);
    const double t = ostrel_load(text);
    ours += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
  report(state, "Load / Boost parse of repaired text, escapes in 1 string of 10 (goal <= 1.5)", ours, reference);
}

// The in-place load the daemon client decodes its answer with (its own tree
// builder behind Boost's parser), against Boost's own parse: the 16 MiB
// answer, and an answer of 300 bytes like the usual fetch.
void in_place_row(benchmark::State& state, const std::string& text, const char* name) {
  double ours = 0, reference = 0;
  for (auto _ : state) {
    state.PauseTiming();
    boost::json::string copy(boost::json::string_view(text.data(), text.size()));
    state.ResumeTiming();
    reference += boost_parse(text);
    const auto t0 = Clock::now();
    auto v = Ostrel::JSON::Load(copy, "bench");
    benchmark::DoNotOptimize(v);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    ours += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  report(state, name, ours, reference);
}

void BM_InPlaceLoadLarge(benchmark::State& state) {
  in_place_row(state, answer(false),
               "in-place Load / Boost parse, 16 MiB answer (goal <= 1.5: its own tree builder, which never copies a "
               "huge string)");
}

void BM_InPlaceLoadSmall(benchmark::State& state) {
  std::string text = R"({"status":1,"statusmsg":"OK","data":{"crontab":")";
  while (text.size() < 280) text += "*/5 * * * * /usr/local/bin/job\\n";
  text += R"("}})";
  in_place_row(state, text, "in-place Load / Boost parse, 300-byte answer (goal <= 1.1)");
}

void BM_StrictUTF8(benchmark::State& state) {
  // Crontab-like text with an accented letter about every 100 bytes.
  std::string text;
  while (text.size() < kSize)
    text += "15 3 * * * /home/user/bin/r\xC3\xA9sum\xC3\xA9.sh --mode=full > /dev/null 2>&1 # nightly\n";
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(std::memchr(text.data(), 0, text.size()));
    auto t1 = Clock::now();
    Ostrel::UTF8::Strict::_check(text);
    auto t2 = Clock::now();
    reference += std::chrono::duration<double>(t1 - t0).count();
    const double t = std::chrono::duration<double>(t2 - t1).count();
    ours += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  const double gbps = static_cast<double>(state.iterations()) * static_cast<double>(text.size()) / ours / 1e9;
  state.counters["GB_per_s"] = gbps;
  g_ratios["strict UTF-8 GB/s (goal >= 1)"] = gbps;
  report(state, "strict UTF-8 / memchr scan", ours, reference);
}

}  // namespace

BENCHMARK(BM_LoadWithoutEscapes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadWithEscapes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InPlaceLoadLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InPlaceLoadSmall)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_StrictUTF8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, value] : g_ratios) std::printf("%s: %.3f\n", name.c_str(), value);
  return 0;
}
