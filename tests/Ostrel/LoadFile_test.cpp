/*
 * Runs the loaders against real files in a temporary directory and against pipes reopened through
 * /proc/self/fd. Two styles of failure are pinned down: loadfile and its relatives return an empty
 * optional, with the cause in errno, while the load family throws a class per failing step and
 * leaves errno as it was. To prove either, tests plant EXDEV in errno before a call and look at it
 * afterwards. The remaining cases cover line splitting, offset and length limits, chunk boundaries
 * and short reads.
 */
#include "Ostrel/LoadFile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Ostrel/Exception.hpp"

namespace LF = Ostrel::LoadFile;
namespace EX = Ostrel::Exception;

namespace {

// Gives each test a fresh directory, so fixed names such as "text" or "missing" can't collide
// between tests.
class LoadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-loadfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Truncates an existing file, which lets loops reuse one name with new content.
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return p;
  }

  std::string dir;
};

// Exercises the exception type, a parameter, and that errno is left alone.
template <class E, class F>
void expect_raises(F f, const char* param, const std::string& value) {
  errno = EXDEV;
  try {
    f();
    ADD_FAILURE() << "nothing raised";
  } catch (const E& e) {
    EXPECT_EQ(e.get(param), value) << e.what();
  }
  EXPECT_EQ(errno, EXDEV);
}

}  // namespace

TEST_F(LoadFileTest, LoadfileErrnoContract) {
  const std::string empty = file("empty", ""), text = file("text", "a\nb");
  struct Case {
    std::string path;
    std::optional<std::string> result;
    int errno_after;
  };
  // An empty file yields an empty string, not nullopt, and success keeps the planted errno. The
  // last path treats a regular file as a directory, hence ENOTDIR.
  const Case cases[] = {
      {empty, "", EXDEV},
      {text, "a\nb", EXDEV},
      {dir + "/missing", std::nullopt, ENOENT},
      {dir, std::nullopt, EISDIR},
      {text + "/below", std::nullopt, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = EXDEV;  // what a caller might have left
    EXPECT_EQ(LF::loadfile(c.path), c.result);
    EXPECT_EQ(errno, c.errno_after);
    // Planted again because a failed loadfile has just overwritten it.
    errno = EXDEV;
    EXPECT_EQ(LF::loadbinfile(c.path), c.result);
    EXPECT_EQ(errno, c.errno_after);
  }
}

TEST_F(LoadFileTest, LinesKeepTheirTerminators) {
  struct Case {
    std::string content;
    LF::Lines lines;
  };
  // Only a line feed ends a line: the zero byte in the last case stays inside "x\0y\n", and the
  // final "z" stands without a terminator.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\n\nb\n", {"a\n", "\n", "b\n"}},
      {std::string("x\0y\nz", 5), {std::string("x\0y\n", 4), "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string p = file("lines", c.content);
    EXPECT_EQ(LF::loadfileasarrayref(p), c.lines);
    // With array_ref set, loadfile gives nullopt even for a readable file; lines come only from
    // loadfileasarrayref.
    EXPECT_EQ(LF::loadfile(p, {.array_ref = true}), std::nullopt);
  }
  EXPECT_EQ(LF::loadfileasarrayref(dir), std::nullopt);
}

TEST_F(LoadFileTest, SlurpfileCopiesOrWritesNothing) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  LF::slurpfile(fds[1], file("s", "content"));
  LF::slurpfile(fds[1], dir + "/missing");
  // Closed before reading, so that a copy that wrote nothing would show up as end of file instead
  // of a hang.
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "content");
}

TEST_F(LoadFileTest, LoadWithOffsetAndLength) {
  const std::string p = file("digits", "0123456789");
  struct Case {
    std::optional<off_t> offset;
    std::optional<std::size_t> length;
    std::string expected;
  };
  // A length is an upper bound: offset 8 with length 10 gives just "89". An offset past the end,
  // such as 20, gives an empty string and no error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0123456789"},
      {0, std::nullopt, "0123456789"},
      {3, std::nullopt, "3456789"},
      {3, 4, "3456"},
      {8, 10, "89"},
      {std::nullopt, 0, ""},
      {20, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset.value_or(-99) << "," << c.length.value_or(99));
    errno = EXDEV;
    EXPECT_EQ(LF::load(p, c.offset, c.length), c.expected);
    EXPECT_EQ(LF::load_if_exists(p, c.offset, c.length), c.expected);
    EXPECT_EQ(LF::load_r(p, c.offset, c.length), c.expected);
    EXPECT_EQ(LF::load_r_if_exists(p, c.offset, c.length), c.expected);
    EXPECT_EQ(errno, EXDEV);
  }
}

TEST_F(LoadFileTest, LoadRaisesOneClassPerFailure) {
  const std::string p = file("f", "abc");
  expect_raises<EX::IO::FileNotFound>([&] { LF::load(dir + "/missing"); }, "error", "2");
  expect_raises<EX::IO::FileReadError>([&] { LF::load(dir); }, "error", std::to_string(EISDIR));
  // The if_exists variants forgive only a missing file; a directory or a bad path still throws.
  expect_raises<EX::IO::FileReadError>([&] { LF::load_if_exists(dir); }, "error", std::to_string(EISDIR));
  expect_raises<EX::IO::FileOpenError>([&] { LF::load_if_exists(p + "/below"); }, "error", std::to_string(ENOTDIR));
  expect_raises<EX::IO::FileOpenError>([&] { LF::load(p + "/below"); }, "mode", "<");
  expect_raises<EX::IO::FileSeekError>([&] { LF::load(p, -1); }, "error", std::to_string(EINVAL));
  expect_raises<EX::IO::FileSeekError>([&] { LF::load(p, -1); }, "whence", "SEEK_SET");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Names the pipe by path, which works only while fds[0] stays open. A pipe can't seek, so offset
  // 5 fails with ESPIPE.
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
  close(fds[1]);
  expect_raises<EX::IO::FileSeekError>([&] { LF::load(pipe_path, 5); }, "error", std::to_string(ESPIPE));
  EXPECT_EQ(LF::load(pipe_path, 0), "");  // offset 0: no positioning at all
  close(fds[0]);

  errno = EXDEV;
  EXPECT_EQ(LF::load_if_exists(dir + "/missing"), std::nullopt);
  EXPECT_EQ(LF::load_r_if_exists(dir + "/missing", 5, 5), std::nullopt);
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(LoadFileTest, FilesAroundTheChunkSizeLoadWhole) {
  // One byte below, exactly at and one above 262144, then three full chunks plus 7 bytes.
  for (std::size_t size : {262143u, 262144u, 262145u, 3u * 262144u + 7u}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, which doesn't divide 262144: index 0 holds 0 but index
    // 262144 holds 198. A repeated or swapped chunk therefore changes the content.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
    const std::string p = file("big", content);
    EXPECT_EQ(LF::load(p), content);
    EXPECT_EQ(LF::loadfile(p), content);
  }
}

// A pipe delivers the bytes in two pieces: the first read is short, the
// loader must keep asking until the length or the end is reached.
TEST(LoadFileShortReads, LoadCollectsPiecesUpToTheLength) {
  struct Case {
    std::optional<std::size_t> length;
    std::string expected;
  };
  // Length 6 needs "abc" plus three bytes of the second piece; 100 and no length both run to end
  // of file.
  const Case cases[] = {{6, "abcdef"}, {100, "abcdefgh"}, {std::nullopt, "abcdefgh"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length.value_or(0));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      usleep(50000);  // let the reader take the first piece alone
      _exit(write(fds[1], "defgh", 5) == 5 ? 0 : 1);
    }
    // Leaves the child as the sole writer, so its exit ends the stream.
    close(fds[1]);
    EXPECT_EQ(LF::load("/proc/self/fd/" + std::to_string(fds[0]), std::nullopt, c.length), c.expected);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
