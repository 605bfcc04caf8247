#include "otwrapd/Listen.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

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
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);  // sticky does not make it safe
  EXPECT_EQ(writable_by_others(below), open);
  // Through a link, the real directories are the ones checked.
  ASSERT_EQ(::symlink(below.c_str(), link.c_str()), 0);
  EXPECT_EQ(writable_by_others(link), open);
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
