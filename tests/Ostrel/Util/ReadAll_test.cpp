#include "Ostrel/Util/ReadAll.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"

using Ostrel::Util::read_all;
using Ostrel::Util::UniqueFd;

namespace {
// The read end of a pipe that a child fills with bytes and then closes.
UniqueFd pipe_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(Ostrel::Util::write_all(fds[1], bytes) ? 0 : 1);
  }
  close(fds[1]);
  return UniqueFd(fds[0]);
}
}  // namespace

// Appended after what the string held, whether the input fits the stack
// chunk, fills it exactly, or needs the string to grow many times (and
// whether the string had room of its own); a limit stops it there.
TEST(ReadAll, AppendsEverythingUpToEndOfInputOrTheLimit) {
  const std::size_t chunk = Ostrel::Util::READ_ALL_STACK_CHUNK;
  struct Case {
    std::size_t size, reserve, max;
  };
  const Case cases[] = {
      {0, 0, SIZE_MAX},
      {5, 0, SIZE_MAX},
      {chunk, 0, SIZE_MAX},
      {chunk + 1, 0, SIZE_MAX},
      {3 * 262144 + 17, 0, SIZE_MAX},
      {100000, 1 << 20, SIZE_MAX},
      {100000, 0, 7},
      {100000, 0, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, room " << c.reserve << ", limit " << c.max);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    UniqueFd fd = pipe_of(bytes);
    std::string text = "head";
    text.reserve(c.reserve);
    errno = EXDEV;
    EXPECT_EQ(read_all(fd.get(), text, c.max), 0);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(text, "head" + bytes.substr(0, c.max));
    fd.reset();
    while (wait(nullptr) > 0) {
    }
  }
}

TEST(ReadAll, AFailedReadGivesItsErrnoAndKeepsWhatCame) {
  std::string text = "kept";
  EXPECT_EQ(read_all(-1, text), EBADF);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(text, "kept");
}
