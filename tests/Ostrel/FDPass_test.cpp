/*
 * Exercises passing open file descriptors across a Unix socket pair, one at a time and several
 * together with data. Pipes supply the proof: bytes written to a received descriptor must come out
 * of the original pipe's read end. Once UniqueFd owns the descriptors, an early return from a
 * failed ASSERT still closes them.
 */
#include "Ostrel/FDPass.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"

using Ostrel::Util::UniqueFd;

TEST(FDPass, DescriptorCrossesASocketpair) {
  int sv[2], p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd a(sv[0]), b(sv[1]), r(p[0]), w(p[1]);

  ASSERT_TRUE(Ostrel::FDPass::send(a.get(), w.get()));
  UniqueFd got(Ostrel::FDPass::recv(b.get()));
  ASSERT_TRUE(got.valid());
  // The sender's copy is still open in this process, so the received one must be a new number for
  // the same pipe end.
  EXPECT_NE(got.get(), w.get());
  EXPECT_EQ(fcntl(got.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(got.get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(read(r.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(FDPass, FailuresAreReportedNotSignalled) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  ASSERT_EQ(write(a.get(), "x", 1), 1);  // a byte without a descriptor
  EXPECT_EQ(Ostrel::FDPass::recv(b.get()), -1);
  b.reset();
  EXPECT_FALSE(Ostrel::FDPass::send(a.get(), 0));  // peer gone: EPIPE, no SIGPIPE
  EXPECT_EQ(Ostrel::FDPass::recv(a.get()), -1);    // end of stream
}

TEST(FDPass, SeveralDescriptorsGoInOneMessageWithItsData) {
  int sv[2], p[2], q[2];
  // SOCK_SEQPACKET keeps message borders, so one receive returns the 4 bytes and both descriptors
  // although buf has room for 8.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
  UniqueFd a(sv[0]), b(sv[1]), pr(p[0]), pw(p[1]), qr(q[0]), qw(q[1]);
  const int fds[] = {pw.get(), qw.get()};
  ASSERT_TRUE(Ostrel::FDPass::send(a.get(), fds, "data", 4));
  // The refused call must put nothing on the socket: a stray packet would turn up in the last
  // receive, which expects 0.
  EXPECT_FALSE(Ostrel::FDPass::send(a.get(), std::span<const int>(), "data", 4)) << "no descriptor";

  char buf[8] = {};
  std::vector<UniqueFd> got;
  ASSERT_EQ(Ostrel::FDPass::receive(b.get(), buf, sizeof buf, got, 2), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(fcntl(got[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  UniqueFd g0 = std::move(got[0]), g1 = std::move(got[1]);
  // In the order given: each reaches its own pipe.
  ASSERT_EQ(write(g0.get(), "p", 1), 1);
  ASSERT_EQ(write(g1.get(), "q", 1), 1);
  ASSERT_EQ(read(pr.get(), buf, 1), 1);
  EXPECT_EQ(buf[0], 'p');
  ASSERT_EQ(read(qr.get(), buf, 1), 1);
  EXPECT_EQ(buf[0], 'q');
  a.reset();
  EXPECT_EQ(Ostrel::FDPass::receive(b.get(), buf, sizeof buf, got, 2), 0) << "the end";
}
