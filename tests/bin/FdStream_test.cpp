/*
 * Exercises buffered output and reading to the end on real descriptors. Output is compared with
 * the file it leaves, and write errors are provoked with a full device and an invalid descriptor.
 * Input comes through a pipe fed by a child process.
 */
#include "bin/FdStream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "tests/support/FixtureDir.hpp"

using namespace crontab;

namespace {

TEST(FdOutput, WritesEverythingInOrderWhateverTheSizes) {
  Ostrel::Test::FixtureDir dir;
  const std::string path = dir / "out";
  const std::string big(100000, 'b');
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
      FdOutput out(fd);
      out << "head " << std::string_view("a\0b", 3) << '\n';
      out.write(big);
      out << "tail";
    }  // flushed by the destructor
    ::close(fd);
  }
  EXPECT_EQ(Ostrel::Test::read_file(path), "head " + std::string("a\0b", 3) + "\n" + big + "tail");
}

TEST(FdOutput, RemembersTheFirstWriteErrorAndLeavesErrnoAlone) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  {
    FdOutput out(fd);
    out << "buffered";
    EXPECT_EQ(out.error(), 0) << "nothing written yet";
    // A marker value: the failing write sets ENOSPC, so EINTR surviving the flush shows that errno
    // was put back and the error is kept only in error().
    errno = EINTR;
    out.flush();
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(out.error(), ENOSPC);
    out.write(std::string(3 * STREAM_BUFFER_SIZE, 'x'));
    EXPECT_EQ(out.error(), ENOSPC);
  }
  ::close(fd);
  // At the stream level the same failure must also clear good(), because users of std::ostream
  // look there.
  FdOutBuf buf(-1);
  std::ostream os(&buf);
  os << "text" << std::flush;
  EXPECT_FALSE(os.good());
  EXPECT_EQ(buf.error(), EBADF);
}

TEST(ReadAll, ReadsToTheEndAndTreatsAClosedDescriptorAsEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // At 70004 bytes the text exceeds the usual 65536-byte pipe capacity, so the writer must be a
  // separate process or it would block before the read starts.
  const std::string text = std::string("x\0y\xff", 4) + std::string(70000, 'z');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    size_t off = 0;
    while (off < text.size()) off += static_cast<size_t>(::write(fds[1], text.data() + off, text.size() - off));
    ::_exit(0);
  }
  ::close(fds[1]);
  EXPECT_EQ(read_all(fds[0]), text);
  ::close(fds[0]);
  EXPECT_EQ(read_all(fds[0]), "");
}

}  // namespace
