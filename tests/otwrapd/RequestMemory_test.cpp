// The worker's peak resident size while it reads and decodes a request, for
// the shapes that make a decoder build far more than it was sent: one that
// builds the whole record before its shape is checked turned a 1.1 MB
// request whose action is [0,0,...] into 42 MB. Each request is read as the
// worker reads it (read_crontab_request, then save_text for a save) in a
// forked child that measures its own peak (getrusage ru_maxrss, after
// resetting the mark to what it holds at the start). The request is built
// and written by another child, so that none of its pages is in the reader's
// memory. Bound: the peak for the shape under the peak for a tiny request
// plus 4x the shape's size on the wire.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/Request.hpp"
#include "tests/support/RequestShapes.hpp"

namespace Protocol = Ostrel::Wrap::Protocol;
using Ostrel::Util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// The daemon's default --max-text: the wire limit is this plus WIRE_SLACK.
constexpr std::size_t kMaxText = 1048576;
constexpr std::size_t kMiB = 1048576;

std::string record(std::string_view function, std::string_view action, std::string_view env, std::string_view data) {
  return R"({"version":"1.0","namespace":"Ostrel","module":"Cron","function":")" + std::string(function) +
         R"(","action":)" + std::string(action) + R"(,"env":)" + std::string(env) + R"(,"data":)" + std::string(data) +
         "}" + std::string(Protocol::REQUEST_END);
}

std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// [0,0,...]: n zeros, 2n + 1 bytes.
std::string zeros(std::size_t n) {
  std::string a = "[";
  for (std::size_t i = 0; i < n; ++i) a += "0,";
  a.back() = ']';
  return a;
}

// What the reading child saw.
struct Read {
  long peak_kib = -1;
  std::string outcome;
  std::string statusmsg;
  std::size_t text_size = 0;  // of a save's text
};

[[noreturn]] void die(const char* call) {
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(errno));
  ::_exit(2);
}

// The child's own peak from now on: "5" resets the mark to what it holds.
void reset_peak() {
  UniqueFd fd(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  if (!fd) die("open /proc/self/clear_refs");
  if (::write(fd.get(), "5", 1) != 1) die("write /proc/self/clear_refs");
}

[[noreturn]] void reader(int conn, int report) {
  reset_peak();
  otwrapd::ReadRequest r = otwrapd::read_crontab_request(conn, kMaxText, Clock::now() + std::chrono::seconds(60));
  std::string line;
  std::size_t text_size = 0;
  if (!r.failure && r.function == otwrapd::Function::Save) {
    otwrapd::SaveText t = otwrapd::save_text(r.data, kMaxText);
    if (t.failure) r.failure = std::move(t.failure), r.outcome = t.outcome;
    text_size = t.text.size();
  }
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) die("getrusage");
  line = std::to_string(usage.ru_maxrss) + "\n" + std::string(otwrapd::word_of(r.outcome)) + "\n" +
         std::to_string(text_size) + "\n" + (r.failure ? Protocol::text_of(r.failure->if_contains("statusmsg")) : "");
  ::_exit(Ostrel::Util::write_all(report, line) ? 0 : 3);
}

void wait_ok(pid_t pid, const char* who) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) ADD_FAILURE() << "waitpid " << who << ": " << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << who << " ended with status " << status;
}

Read read_in_child(const std::function<std::string()>& make) {
  int sv[2], pv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
  if (::pipe2(pv, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  UniqueFd client(sv[0]), conn(sv[1]), from(pv[0]), report(pv[1]);
  const pid_t writer = ::fork();
  if (writer < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  if (writer == 0) {
    const std::string bytes = make();
    const bool sent = Ostrel::Util::write_all(client.get(), bytes);
    ::shutdown(client.get(), SHUT_WR);
    // The reader may refuse before the end and close: that is not ours to judge.
    (void)sent;
    ::_exit(0);
  }
  const pid_t child = ::fork();
  if (child < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  if (child == 0) {
    client.reset();
    from.reset();
    reader(conn.get(), report.get());
  }
  client.reset();
  conn.reset();
  report.reset();
  std::string text;
  EXPECT_EQ(Ostrel::Util::read_all(from.get(), text), 0);
  wait_ok(child, "the reader");
  wait_ok(writer, "the writer");
  Read r;
  std::size_t a = text.find('\n'), b = text.find('\n', a + 1), c = text.find('\n', b + 1);
  if (c == std::string::npos) {
    ADD_FAILURE() << "the reader reported " << text;
    return r;
  }
  r.peak_kib = std::stol(text.substr(0, a));
  r.outcome = text.substr(a + 1, b - a - 1);
  r.text_size = std::stoul(text.substr(b + 1, c - b - 1));
  r.statusmsg = text.substr(c + 1);
  return r;
}

// A line of a crontab text on the wire, its line feed escaped.
constexpr std::string_view kLine = "0 * * * * /bin/true\\n";

TEST(DaemonRequestMemory, EachShapeAtTheWireLimitStaysUnderFourTimesItsSize) {
  if (Ostrel::Test::Otwrapd::kUnderAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory resident (its quarantine) and adds its shadow: "
                    "the resident size is not the program's";
  // Each shape is made at a scale n, and its base is the same shape at a
  // tiny scale: the pages of code a child runs count in its resident size
  // too (a first exception reads the unwinding tables), so the base runs the
  // same code and the difference is what the size costs.
  struct Case {
    std::string what;
    std::function<std::string(std::size_t)> make;
    std::size_t n, tiny;
    std::string outcome;
    std::string statusmsg;
    std::size_t text_size;  // of a save, at scale n
  };
  const Case cases[] = {
      {"a 1 MiB array of zeros in action", [](std::size_t n) { return record("fetch", zeros(n), "{}", "null"); },
       kMiB / 2, 1, "bad-request", "a name of the request is not a text", 0},
      // Deeper than the depth limit either way.
      {"100,000 nested arrays in data", [](std::size_t n) { return record("fetch", "null", "{}", nested_arrays(n)); },
       100000, 600, "bad-request", "the request record is not JSON", 0},
      {"100,000 nested arrays in action", [](std::size_t n) { return record("fetch", nested_arrays(n), "{}", "null"); },
       100000, 600, "bad-request", "the request record is not JSON", 0},
      {"100,000 keys in env",
       [](std::size_t n) {
         std::string env = "{";
         for (std::size_t i = 0; i < n; ++i) {
           char key[32];
           std::snprintf(key, sizeof key, "\"%05zu\":\"\",", i);
           env += key;
         }
         env.back() = '}';
         return record("fetch", "null", env, "null");
       },
       100000, 1, "ok", "", 0},
      {"a crontab text of 1 MiB of \\u0041 escapes",
       [](std::size_t n) {
         std::string text;
         for (std::size_t i = 0; i < n; ++i) text += "\\u0041";
         return record("save", "null", "{}", R"({"crontab":")" + text + "\"}");
       },
       kMiB / 6, 1, "ok", "", kMiB / 6},
      {"a crontab text of 1 MiB",
       [](std::size_t n) {
         std::string text;
         for (std::size_t i = 0; i < n; ++i) text += kLine;
         return record("save", "null", "{}", R"({"crontab":")" + text + "\"}");
       },
       kMiB / kLine.size(), 1, "ok", "", kMiB / kLine.size() * (kLine.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t size = c.make(c.n).size();
    ASSERT_LE(size, kMaxText + otwrapd::WIRE_SLACK);
    const Read base = read_in_child([&] { return c.make(c.tiny); });
    const Read r = read_in_child([&] { return c.make(c.n); });
    for (const Read* read : {&base, &r}) {
      EXPECT_EQ(read->outcome, c.outcome);
      EXPECT_EQ(read->statusmsg, c.statusmsg);
    }
    EXPECT_EQ(r.text_size, c.text_size);
    ASSERT_GT(base.peak_kib, 0);
    const long kib = static_cast<long>(size / 1024);
    const long bound = base.peak_kib + 4 * kib;
    std::cout << "[ peak     ] " << c.what << ": " << kib << " KiB request, peak " << r.peak_kib << " KiB, base "
              << base.peak_kib << " KiB: " << static_cast<double>(r.peak_kib - base.peak_kib) / static_cast<double>(kib)
              << "x the request (at most 4x)\n";
    EXPECT_LT(r.peak_kib, bound);
  }
}

}  // namespace
