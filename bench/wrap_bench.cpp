// One full daemon request through the client (connect, request record,
// send, half-close, read, decode, outcome record) beside a bare exchange
// written with system calls (connect, one write, shutdown, read to end),
// both against the same scripted daemon answering 300 bytes. The figure
// that matters is the ratio client / bare, printed at the end.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/RatioReporter.hpp"
#include "bench/ScriptedDaemon.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Ostrel/Wrap.hpp"
#include "Ostrel/Wrap/Protocol.hpp"

namespace {

std::string g_socket;
std::string g_request;  // the bytes the client sends, for the bare exchange

std::string answer_of_300_bytes() {
  std::string a = R"({"status":1,"statusmsg":"OK","data":{"crontab":")";
  const std::string tail = R"("}})";
  // The filler brings the whole answer to exactly 300 bytes: 48 for the opening, 3 for the tail,
  // so 249 times 'c'. The fixed parts must stay below 300 together, or the unsigned subtraction
  // wraps.
  a += std::string(300 - a.size() - tail.size(), 'c');
  a += tail;
  return a;
}

pid_t start_daemon(const std::string& dir) {
  g_socket = dir + "/otwrapd.sock";
  return start_scripted_daemon(g_socket, "=" + answer_of_300_bytes());
}

Ostrel::Wrap::Options fetch_options() {
  namespace Protocol = Ostrel::Wrap::Protocol;
  // main passes the same four values to encode_request for the bare exchange. Change both places
  // together, or the two sides no longer carry the same request.
  return {.namespace_ = std::string(Protocol::CRON_NAMESPACE),
          .module = std::string(Protocol::CRON_MODULE),
          .function = std::string(Protocol::FETCH_FUNCTION),
          .env = boost::json::object{{"REMOTE_ADDR", "192.0.2.7"}}};
}

void BM_ClientRoundTrip(benchmark::State& state) {
  const Ostrel::Wrap::Options o = fetch_options();
  for (auto _ : state) {
    // The _at form takes the socket path as an argument, which lets the client reach the scripted
    // daemon.
    boost::json::object rec = Ostrel::Wrap::_send_otwrapd_request_at(o, g_socket);
    if (!rec.contains("response_ref")) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(rec);
  }
}

void BM_BareExchange(benchmark::State& state) {
  // Zeroing the address supplies the byte that ends the path, because the memcpy below copies
  // none. The path is 42 bytes long here; a longer directory name must still fit sun_path with
  // that byte.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_socket.data(), g_socket.size());
  // Allocated once outside the loop, so the bare side is not charged for it on each pass.
  std::string buf(65536, '\0');
  for (auto _ : state) {
    // Each pass needs a new socket: after the half-close below, this one can send nothing more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    if (::write(fd, g_request.data(), g_request.size()) != static_cast<ssize_t>(g_request.size()))
      state.SkipWithError("write");
    ::shutdown(fd, SHUT_WR);
    // A stream may deliver the answer in pieces, say 100 and then 200 bytes, so each read appends
    // at got. The loop ends when read returns 0 at end of stream, or a negative value on error.
    std::size_t got = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data() + got, buf.size() - got)) > 0) got += static_cast<std::size_t>(n);
    ::close(fd);
    // Tied to answer_of_300_bytes: a longer answer fails here as well as a shorter one.
    if (got != 300) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(buf);
  }
}

// Wall time matters here because much of a round trip is spent waiting for the daemon, another
// process whose work this process's CPU time leaves out.
BENCHMARK(BM_ClientRoundTrip)->UseRealTime();
BENCHMARK(BM_BareExchange)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/ostrel-wrap-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const pid_t daemon = start_daemon(tmpl);
  if (daemon < 0) {
    std::fprintf(stderr, "wrap_bench: cannot start %s/otwrapd_script\n", OSTREL_BUILD_DIR);
    ::rmdir(tmpl);
    return 1;
  }
  namespace Protocol = Ostrel::Wrap::Protocol;
  // Encoded once before the runs, so the bare exchange measures only the transfer, while the
  // client side is timed for its whole call.
  g_request = Protocol::encode_request({.namespace_ = std::string(Protocol::CRON_NAMESPACE),
                                        .module = std::string(Protocol::CRON_MODULE),
                                        .function = std::string(Protocol::FETCH_FUNCTION),
                                        .env = boost::json::object{{"REMOTE_ADDR", "192.0.2.7"}}});

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  ::rmdir(tmpl);

  // The "/real_time" suffix comes from UseRealTime; without it the lookup finds nothing and no
  // ratio is printed.
  const auto client = reporter.times.find("BM_ClientRoundTrip/real_time");
  const auto bare = reporter.times.find("BM_BareExchange/real_time");
  if (client != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
    std::printf("ratio client/bare = %.3f (goal <= 1.5)\n", client->second / bare->second);
  return 0;
}
