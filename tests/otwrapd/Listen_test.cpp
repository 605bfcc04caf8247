#include "otwrapd/Listen.hpp"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/FixtureDir.hpp"

using namespace otwrapd;

namespace {

// A directory under the build directory, whose ancestors (unlike /tmp) are
// usually writable by root alone; removed with its contents.
struct RootOnlyDir {
  std::string path;
  RootOnlyDir() {
    std::string templ = std::string(OSTREL_BUILD_DIR) + "/otwrapd-listen-XXXXXX";
    if (::mkdtemp(templ.data())) path = templ;
  }
  ~RootOnlyDir() {
    if (!path.empty()) Ostrel::Test::remove_tree(path);
  }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

#define SKIP_UNLESS_ROOT_ONLY(d)                                          \
  if (::geteuid() != 0) GTEST_SKIP() << "the directories must be root's"; \
  if ((d).path.empty() || writable_by_others((d).path))                   \
    GTEST_SKIP() << "a directory above the build directory is writable by others: " << (d).path;

TEST(DaemonSocket, ADirectoryOthersCanWriteAboveTheSocketIsNamed) {
  RootOnlyDir dir;
  SKIP_UNLESS_ROOT_ONLY(dir);
  const std::string open = dir / "open", below = dir / "open/below", link = dir / "link";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
  EXPECT_EQ(writable_by_others(below), std::nullopt);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(writable_by_others(below), open);
  // Through a link, the real directories are the ones checked.
  ASSERT_EQ(::symlink(below.c_str(), link.c_str()), 0);
  EXPECT_EQ(writable_by_others(link), open);
  // Sticky, as /tmp is: safe above an entry of root's, not as the last
  // level itself, nor above another user's entry.
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  EXPECT_EQ(writable_by_others(below), std::nullopt);
  EXPECT_EQ(writable_by_others(open), open);
  ASSERT_EQ(::chown(below.c_str(), 4242, 0), 0);
  EXPECT_EQ(writable_by_others(below), below);
  ASSERT_EQ(::chown(below.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chown(open.c_str(), 4242, 0), 0);  // another user's
  EXPECT_EQ(writable_by_others(below), open);
}

TEST(DaemonSocket, BindsRefusesASecondListenerAndReplacesAStaleSocket) {
  RootOnlyDir dir;
  SKIP_UNLESS_ROOT_ONLY(dir);
  const std::string path = dir / "var/otwrapd.sock";  // var is the one missing level
  {
    Listener l = bind_listener(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::stat((dir / "var").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    try {
      bind_listener(path);
      ADD_FAILURE() << "a second listener started";
    } catch (const StartError& e) {
      EXPECT_EQ(std::string(e.what()), "already running: a daemon is listening on " + path);
    }
  }  // closed, the socket file stays: stale
  EXPECT_NO_THROW(bind_listener(path));
  EXPECT_THROW(bind_listener(dir / "a/b/otwrapd.sock"), StartError);  // two levels missing
}

}  // namespace

namespace {

// What a connect to path by uid 65534 (no capability to pass the socket's
// mode) ends with: 0 or its errno.
int connect_as_nobody(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(250);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    if (s < 0) ::_exit(251);
    ::_exit(::connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 ? 0 : errno);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// Between any two steps of making the socket, the socket file is there only
// with its final mode: a user connecting finds no socket yet, one that does
// not listen yet (ECONNREFUSED, as for any socket between its bind and its
// listen) or one that takes the connection, never one that the umask still
// closes to users (EACCES).
TEST(DaemonSocket, AppearsWithItsFinalModeAndListening) {
  RootOnlyDir dir;
  SKIP_UNLESS_ROOT_ONLY(dir);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(connect_as_nobody(dir / "nothing"), ENOENT) << "uid 65534 cannot reach the directory";
  const std::string path = dir / "otwrapd.sock";
  const mode_t umask_before = ::umask(022);  // the usual one; the socket's mode must not depend on it
  std::vector<std::string> seen;
  Listener l = bind_listener(path, [&](std::string_view step) {
    struct stat st;
    const bool there = ::lstat(path.c_str(), &st) == 0;
    const int err = connect_as_nobody(path);
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    seen.push_back(std::string(step) + ": " + (there ? mode : "absent") + ", connect " +
                   (err == 0 ? "ok" : std::strerror(err)));
    EXPECT_TRUE(err == 0 || err == ENOENT || err == ECONNREFUSED) << seen.back();
    if (there) {
      EXPECT_EQ(st.st_mode & 07777, 0666u) << seen.back();
    }
  });
  EXPECT_EQ(::umask(umask_before), 022u) << "the umask is given back";
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(connect_as_nobody(path), 0);
}

}  // namespace
