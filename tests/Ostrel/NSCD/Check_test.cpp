/*
 * Tests the remembered answer of the nscd probe without a real daemon or real waiting. The fixture
 * installs a clock that reads g_now and puts the socket path in a temporary directory. A test
 * moves g_now forward, probes again and counts the connections waiting at the listener, which
 * shows whether the answer came from memory or from a new probe.
 */
#include "Ostrel/NSCD/Check.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "Ostrel/NSCD/Constants.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "tests/Ostrel/PwCache/PwFixture.hpp"

namespace Check = Ostrel::NSCD::Check;
using Ostrel::Util::UniqueFd;

namespace {

std::time_t g_now = 0;
std::time_t fake_clock() { return g_now; }

// A listening socket standing in for nscd: a probe leaves one connection
// waiting in its backlog, so the connections made can be counted.
class FakeNscd {
 public:
  explicit FakeNscd(const std::string& path) {
    // Non-blocking, so that accept4 fails on an empty backlog and ends the loop in
    // take_connections instead of hanging the test.
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays NUL-terminated; a
    // longer path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
  }
  int take_connections() {
    int n = 0;
    for (;;) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) break;
      ++n;
    }
    return n;
  }

 private:
  UniqueFd fd_;
};

class NscdCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // Forgetting comes first because an answer remembered by an earlier test would hide the first
    // probe.
    Check::_forget();
    previous_ = Check::_set_clock(fake_clock);
    g_now = 1'700'000'000;
    socket_ = dir_.file("socket");
  }
  void TearDown() override {
    Check::_set_clock(previous_);
    Check::_forget();
  }
  Ostrel::PwTest::TempDir dir_;
  std::string socket_;
  Check::Clock previous_ = nullptr;
};

}  // namespace

TEST_F(NscdCheckTest, AnswerIsRememberedForSixHundredSeconds) {
  FakeNscd nscd(socket_);
  // 599 seconds after the probe the remembered answer serves; at 600 the
  // daemon is asked again.
  const std::time_t steps[] = {0, 1, 599, 600, 601, 1199, 1200};
  // The probe at 600 starts a new period: 1199 is 599 seconds after it and is served from memory,
  // 1200 connects again.
  const int connects[] = {1, 0, 0, 1, 0, 0, 1};
  const std::time_t start = g_now;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i]);
    g_now = start + steps[i];
    EXPECT_EQ(Check::_nscd_is_running(socket_), 1);
    EXPECT_EQ(nscd.take_connections(), connects[i]);
  }
}

TEST_F(NscdCheckTest, AbsentDaemonIsRememberedToo) {
  EXPECT_EQ(Check::_nscd_is_running(socket_), 0);
  // The daemon now listens, yet the remembered 0 must hold until the full 600 seconds have passed.
  FakeNscd nscd(socket_);
  g_now += 599;
  EXPECT_EQ(Check::_nscd_is_running(socket_), 0);
  EXPECT_EQ(nscd.take_connections(), 0);
  g_now += 1;
  EXPECT_EQ(Check::_nscd_is_running(socket_), 1);
  EXPECT_EQ(nscd.take_connections(), 1);
}

TEST_F(NscdCheckTest, SomethingThatIsNotASocketIsNotNscd) {
  dir_.write("socket", "plain file");
  EXPECT_EQ(Check::_nscd_is_running(socket_), 0);
}

TEST(NscdConstants, Paths) {
  EXPECT_EQ(Ostrel::NSCD::Constants::NSCD_SOCKET, "/var/run/nscd/socket");
  EXPECT_EQ(Check::CACHE_TTL, 600);
}
