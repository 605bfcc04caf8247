/*
 * Pushes known bytes through pipes and checks both the count returned and the exact string left
 * behind. The cases cover the string being replaced, extended past its end, cut short at an
 * offset, or appended to until end of file. A bad descriptor covers the failure path.
 */
#include "Ostrel/LoadFile/ReadFast.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Ostrel/Util/UniqueFd.hpp"

using Ostrel::LoadFile::ReadFast::read_all_fast;
using Ostrel::LoadFile::ReadFast::read_fast;
using Ostrel::Util::UniqueFd;

namespace {
// Returns the read end only; the write end closes on return, so a reader meets end of file after
// the bytes. They must fit in the pipe's capacity, because nothing reads during the write.
UniqueFd pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_EQ(write(w.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return r;
}
}  // namespace

TEST(ReadFast, ReplacesWithoutOffsetAndZeroFillsAGapWithOne) {
  std::string buf = "old content";
  auto fd = pipe_with("abc");
  EXPECT_EQ(read_fast(fd.get(), buf, 10), 3u);
  EXPECT_EQ(buf, "abc");

  auto fd2 = pipe_with("xy");
  EXPECT_EQ(read_fast(fd2.get(), buf, 10, 5), 2u);
  EXPECT_EQ(buf, std::string("abc\0\0xy", 7));
}

TEST(ReadFast, ReadAllAppendsToEndOfFile) {
  std::string big(3 * 262144 + 17, 'q');
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    size_t off = 0;
    while (off < big.size()) off += static_cast<size_t>(write(fds[1], big.data() + off, big.size() - off));
    _exit(0);
  }
  // The parent's copy of the write end must go, or read_all_fast would never see end of file.
  close(fds[1]);
  std::string buf = "head";
  read_all_fast(r.get(), buf);
  EXPECT_EQ(buf, "head" + big);
}

TEST(ReadFast, ReadFailureThrowsWithTheSystemErrorText) {
  std::string buf;
  EXPECT_THROW(
      {
        try {
          read_fast(-1, buf, 10);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Failed to read file: Bad file descriptor");
          throw;
        }
      },
      std::runtime_error);
}

// Reads land the same way whether the buffer has room for the whole request
// (read in place) or not (read through the scratch buffer).
TEST(ReadFast, OffsetInsideTheBufferEndsItWithTheLastByteRead) {
  for (bool roomy : {false, true}) {
    SCOPED_TRACE(roomy ? "room for the request" : "no room");
    std::string buf = "0123456789";
    if (roomy) buf.reserve(1 << 20);
    auto fd = pipe_with("ab");
    // Offset 3 keeps "012", "ab" lands after it, and the old tail "56789" is dropped.
    EXPECT_EQ(read_fast(fd.get(), buf, 262144, 3), 2u);
    EXPECT_EQ(buf, "012ab");
    EXPECT_EQ(read_fast(fd.get(), buf, 262144, 1), 0u);  // writer gone: end of file
    EXPECT_EQ(buf, "0");
  }
}
