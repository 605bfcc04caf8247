// The request reader as the caller's process of the daemon runs it: limits,
// closing text, record checks, passed descriptors and the two requests.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/Request.hpp"

namespace Protocol = Ostrel::Wrap::Protocol;
using Ostrel::Util::UniqueFd;
using otwrapd::ReadRequest;
using Clock = std::chrono::steady_clock;

namespace {

// Small, so that a request over the limit stays short. The reader allows 65536 bytes more than
// this on the wire.
constexpr std::size_t kMaxText = 1000;

// Both ends of one connection, closed when the pair goes out of scope.
struct Pair {
  UniqueFd client, daemon;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.reset(fds[0]);
    daemon.reset(fds[1]);
  }
};

// The record without its closing text, which callers add or leave out. env carries "pw" so that a
// test can look for it in failure messages.
std::string record(std::string_view function, std::string_view data = "null", std::string_view version = "1.0") {
  return R"({"version":")" + std::string(version) + R"(","namespace":"Ostrel","module":"Cron","function":")" +
         std::string(function) + R"(","action":null,"env":{"REMOTE_PASSWORD":"pw"},"data":)" + std::string(data) + "}";
}

// Sends from a second thread, so the reader can drain the socket while bytes are still being
// written. With half_close false the reader sees no end of input and has only the deadline to stop
// it.
ReadRequest read_sent(std::string_view bytes, bool half_close = true, int wait_ms = 2000) {
  Pair p;
  std::thread writer([&] {
    (void)Ostrel::Util::write_all(p.client.get(), bytes);
    if (half_close) ::shutdown(p.client.get(), SHUT_WR);
  });
  ReadRequest r =
      otwrapd::read_crontab_request(p.daemon.get(), kMaxText, Clock::now() + std::chrono::milliseconds(wait_ms));
  // The thread uses p and bytes by reference, so it must end before they go.
  writer.join();
  return r;
}

std::string statusmsg(const ReadRequest& r) {
  return r.failure ? Protocol::text_of(r.failure->if_contains("statusmsg")) : std::string();
}

TEST(DaemonRequest, TheTwoCrontabRequests) {
  ReadRequest r = read_sent(record("fetch") + "\nEND");
  EXPECT_FALSE(r.failure) << statusmsg(r);
  EXPECT_EQ(r.function, ReadRequest::Function::Fetch);

  // Fifteen bytes, among them CR, LF, a backspace and 0xff, which is not valid UTF-8. They are
  // encoded into the record and must come back the same.
  const std::string text("0 * * * * x\r\n\xff\b", 15);
  boost::json::object data;
  data["crontab"] = boost::json::string_view(text);
  r = read_sent(record("save", Protocol::encode_answer(data)) + "\nEND");
  ASSERT_FALSE(r.failure) << statusmsg(r);
  EXPECT_EQ(r.function, ReadRequest::Function::Save);
  EXPECT_EQ(std::string_view(r.data.at("crontab").as_string()), text);  // bytes unchanged
}

TEST(DaemonRequest, EveryBadRequestGetsAFailureRecord) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string outcome;
  };
  // The limit is 1000 + 65536 = 66536 bytes, closing text included. The case cuts this to 66533
  // and adds the four bytes of "\nEND", which makes 66537.
  const std::string big(kMaxText + 65536, 'x');
  const Case cases[] = {
      {"no closing text", record("fetch"), "bad-request"},
      {"closing text not at the end", record("fetch") + "\nEND\n", "bad-request"},
      {"wrong version", record("fetch", "null", "2.0") + "\nEND", "bad-request"},
      {"extra member", record("fetch").insert(1, R"("extra":1,)") + "\nEND", "bad-request"},
      {"a member missing",
       R"({"version":"1.0"})"
       "\nEND",
       "bad-request"},
      {"invalid JSON", "{\"version\":\n}\nEND", "bad-request"},
      {"not an object", "[]\nEND", "bad-request"},
      {"another function", record("delete") + "\nEND", "unknown-function"},
      {"one byte over the limit", big.substr(0, kMaxText + 65536 - 3) + "\nEND", "too-large"},
      {"empty", "", "bad-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadRequest r = read_sent(c.bytes);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(otwrapd::word_of(r.outcome), c.outcome);
    EXPECT_FALSE(Protocol::truthy(r.failure->if_contains("status")));
    EXPECT_TRUE(Protocol::truthy(r.failure->if_contains("error")));
    // The message must not repeat what the request's env held.
    EXPECT_EQ(statusmsg(r).find("pw"), std::string::npos);
  }
}

TEST(DaemonRequest, ASilentClientIsLetGoAtTheDeadline) {
  const auto start = Clock::now();
  // Neither the closing text nor an end of input arrives, so the 150 ms deadline alone ends the
  // read.
  ReadRequest r = read_sent(record("fetch"), /*half_close=*/false, 150);
  EXPECT_EQ(otwrapd::word_of(r.outcome), "slow");
  EXPECT_EQ(statusmsg(r), "the request did not arrive in time");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// Also counts ".", ".." and the descriptor of the directory being read, so the number is only good
// for comparing two calls.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(DaemonRequest, PassedDescriptorsAreClosedUnused) {
  for (int count : {1, 253}) {
    SCOPED_TRACE(count);
    Pair p;
    // Taken once the pair is open, so its two ends are in both counts.
    const std::size_t before = open_descriptors();
    // One descriptor repeated; each copy arrives as a new descriptor, so any left open would raise
    // the count.
    const std::vector<int> fds(static_cast<std::size_t>(count), p.client.get());
    // Travels with the descriptors ahead of the record, which must still be read as a fetch.
    const char byte = Protocol::FDPASS_BYTE;
    ASSERT_TRUE(Ostrel::FDPass::send(p.client.get(), fds, &byte, 1));
    const std::string rest = record("fetch") + "\nEND";
    ASSERT_TRUE(Ostrel::Util::write_all(p.client.get(), rest));
    ::shutdown(p.client.get(), SHUT_WR);
    ReadRequest r = otwrapd::read_crontab_request(p.daemon.get(), kMaxText, Clock::now() + std::chrono::seconds(2));
    EXPECT_FALSE(r.failure) << statusmsg(r);
    EXPECT_EQ(r.function, ReadRequest::Function::Fetch);
    // r is still alive here, so a descriptor it kept would be counted.
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
