/*
 * Tests the making of temporary files and directories, whose names join a template, a suffix and
 * an eight-character trailer. Where a test must know the name beforehand, Trailers hooks in a
 * fixed list of trailers for as long as it lives; elsewhere the trailer is random and only its
 * shape is checked. Entries go into a fixture directory, except those of the last test, which also
 * uses the default template and removes what it made.
 */
#include "Ostrel/Rand.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "Ostrel/Exception.hpp"
#include "tests/support/FixtureDir.hpp"

namespace R = Ostrel::Rand;
using Ostrel::Test::FixtureDir;

namespace {

// Feeds the given trailers in turn (then "zzzzzzzz") and counts the calls.
struct Trailers {
  std::deque<std::string> queue;
  int calls = 0;
  // The hook holds this object's address, so the object must stay where it is while entries are
  // being made. It ignores the length asked for: queued trailers are returned as they are.
  explicit Trailers(std::deque<std::string> q) : queue(std::move(q)) {
    R::_set_trailer_hook([this](std::size_t) {
      ++calls;
      if (queue.empty()) return std::string("zzzzzzzz");
      std::string t = queue.front();
      queue.pop_front();
      return t;
    });
  }
  // An empty hook takes the place of the one that refers to this object, which would otherwise be
  // called after its end.
  ~Trailers() { R::_set_trailer_hook({}); }
};

// The umask belongs to the whole process; the destructor puts it back even when a failed ASSERT
// leaves the test early.
struct UmaskScope {
  mode_t old;
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
};

// Uses lstat so that a dangling symbolic link counts as existing.
bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string last_component(const std::string& p) { return p.substr(p.rfind('/') + 1); }

}  // namespace

TEST(Rand, ExactPermissionsWhateverTheUmaskWhichIsRestoredAsIsErrno) {
  FixtureDir fx;
  // Under 0777 a plain create would yield mode 0, so the exact 0600 or 0700 shows that the umask
  // was set aside.
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    for (int type : {R::TYPE_FILE, R::TYPE_DIR}) {
      SCOPED_TRACE(testing::Message() << "umask " << mask << " type " << type);
      UmaskScope scope(mask);
      // Any value that success must leave untouched will do.
      errno = EINTR;
      R::Entry e = R::get_tmp_file_by_name(fx / "x", "s", type);
      EXPECT_EQ(errno, EINTR);
      // umask can only be read by setting it; passing the same mask leaves it as it was.
      EXPECT_EQ(::umask(mask), mask);
      struct stat st;
      ASSERT_EQ(::lstat(e.name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, type == R::TYPE_DIR ? 0700u : 0600u);
      EXPECT_EQ(S_ISDIR(st.st_mode), type == R::TYPE_DIR);
      EXPECT_EQ(e.fd.valid(), type == R::TYPE_FILE);
      if (e.fd.valid()) {
        int fl = ::fcntl(e.fd.get(), F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
        EXPECT_EQ(::fcntl(e.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      }
    }
  }
}

TEST(Rand, NameShapeSuffixSeparatorAndSqueezedSeparators) {
  FixtureDir fx;
  ::mkdir((fx / "sub").c_str(), 0700);
  struct Case {
    std::string tmpl, suffix, want;
  };
  // A suffix without a dot gets one, while an empty suffix and "0" both become "temp". Runs of
  // slashes shrink to one, and a template ending in a slash gives a name that starts with the
  // suffix's dot.
  const Case cases[] = {
      {fx / "n", "x", fx / "n.x.0123abcd"},
      {fx / "n", ".x", fx / "n.x.0123abcd"},
      {fx / "n", "", fx / "n.temp.0123abcd"},
      {fx / "n", "0", fx / "n.temp.0123abcd"},
      {fx.path() + "//sub///n", "x", fx / "sub/n.x.0123abcd"},
      {fx.path() + "///sub/", "x", fx / "sub/.x.0123abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl + " " + c.suffix);
    Trailers t({"0123abcd"});
    R::Entry e = R::get_tmp_file_by_name(c.tmpl, c.suffix);
    EXPECT_EQ(e.name, c.want);
    EXPECT_TRUE(lexists(c.want));
    ::unlink(c.want.c_str());
  }
}

TEST(Rand, LongLastComponentIsCutFromTheStartTo255) {
  FixtureDir fx;
  struct Case {
    std::size_t stem_len;
    std::string suffix;
  };
  // The trailer and its dot take 9 of the 255 bytes, leaving 246 for stem and suffix. 242 + 4 just
  // fits, 300 + 4 loses its first 58 bytes, and 1000 + 101 loses 855.
  const Case cases[] = {{300, ".sfx"}, {242, ".sfx"}, {241, ".sfx"}, {1000, std::string(".") + std::string(100, 's')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem_len);
    std::string stem = "B";
    // Only the first character is a capital, so a leading 'B' tells whether the start was kept.
    for (std::size_t i = 1; i < c.stem_len; ++i) stem += static_cast<char>('a' + i % 26);
    R::Entry e = R::get_tmp_file_by_name(fx / stem, c.suffix);
    std::string last = last_component(e.name);
    std::string whole = stem + c.suffix;
    std::string kept = whole.size() > 246 ? whole.substr(whole.size() - 246) : whole;
    EXPECT_LE(last.size(), 255u);
    EXPECT_EQ(last.substr(0, last.size() - 9), kept);
    EXPECT_EQ(last[last.size() - 9], '.');
    EXPECT_EQ(e.name.substr(0, fx.path().size() + 1), fx.path() + "/");
    EXPECT_TRUE(lexists(e.name));
    EXPECT_EQ(last.front() == 'B', whole.size() <= 246);
  }
}

TEST(Rand, MissingDirectoryGives49AttemptsThenTheCreationFailure) {
  FixtureDir fx;
  std::deque<std::string> names;
  // More names than attempts, so the queue never runs dry and the last name used tells the
  // attempt: the 49th is 00000048.
  for (int i = 0; i < 60; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08d", i);
    names.push_back(buf);
  }
  Trailers t(names);
  errno = 0;
  try {
    R::get_tmp_file_by_name(fx / "missing/n", "x");
    FAIL() << "no exception";
  } catch (const Ostrel::Exception::IO::TempCreateError& e) {
    EXPECT_EQ(e.get("error"), std::to_string(ENOENT));
    EXPECT_EQ(e.get("path"), fx / "missing/n.x.00000048");
  }
  EXPECT_EQ(t.calls, 49);
  // The failure's reason, not the caller's older errno: main's fatal-error
  // rule takes its exit status from errno.
  EXPECT_EQ(errno, ENOENT);
}

TEST(Rand, AnExistingNameForcesASecondAttempt) {
  FixtureDir fx;
  for (int type : {R::TYPE_FILE, R::TYPE_DIR}) {
    SCOPED_TRACE(type);
    // The name is taken by a directory in both rounds: an entry of the other type blocks a file
    // just as well.
    std::string taken = fx / ("n" + std::to_string(type) + ".x.aaaaaaaa");
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    Trailers t({"aaaaaaaa", "bbbbbbbb"});
    R::Entry e = R::get_tmp_file_by_name(fx / ("n" + std::to_string(type)), "x", type);
    EXPECT_EQ(e.name, fx / ("n" + std::to_string(type) + ".x.bbbbbbbb"));
    EXPECT_EQ(t.calls, 2);
  }
  // A dangling symbolic link is an existing name too: never followed.
  std::string link = fx / "l.x.aaaaaaaa";
  ASSERT_EQ(::symlink((fx / "target").c_str(), link.c_str()), 0);
  Trailers t({"aaaaaaaa", "cccccccc"});
  R::Entry e = R::get_tmp_file_by_name(fx / "l", "x");
  EXPECT_EQ(e.name, fx / "l.x.cccccccc");
  EXPECT_FALSE(lexists(fx / "target"));
}

// The name is checked against existing entries, but nothing is made to hold it.
TEST(Rand, SkipOpenChoosesAFreeNameAndCreatesNothing) {
  FixtureDir fx;
  ASSERT_EQ(::mkdir((fx / "n.x.aaaaaaaa").c_str(), 0700), 0);
  Trailers t({"aaaaaaaa", "bbbbbbbb"});
  R::Entry e = R::get_tmp_file_by_name(fx / "n", "x", R::TYPE_FILE, R::SKIP_OPEN);
  EXPECT_EQ(e.name, fx / "n.x.bbbbbbbb");
  EXPECT_FALSE(e.fd.valid());
  EXPECT_FALSE(lexists(e.name));
}

// A child starts with a copy of its parent's memory, so a generator that kept its state there
// would give both the same next trailer. Eight hex digits make a chance match about one in four
// thousand million.
TEST(Rand, TrailerIsHexAndDiffersAcrossCallsAndAcrossFork) {
  std::string a = R::_rand_trailer(8), b = R::_rand_trailer(8);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(R::_rand_trailer(3).size(), 3u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string c = R::_rand_trailer(8);
    (void)!::write(fds[1], c.data(), c.size());
    // Leaves without running the exit handlers or the rest of the tests in the child.
    _exit(0);
  }
  ::close(fds[1]);
  char buf[8];
  ASSERT_EQ(::read(fds[0], buf, 8), 8);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // Drawn after the fork, so that parent and child are compared at the same step.
  EXPECT_NE(std::string(buf, 8), R::_rand_trailer(8));
}

TEST(Rand, Api2TableAndRandomData) {
  std::optional<boost::json::object> a = R::api2("getranddata");
  ASSERT_TRUE(a);
  // The returned object is a copy: changing it must not reach what the next call returns.
  EXPECT_EQ(a->at("allow_demo"), 1);
  (*a)["allow_demo"] = 0;
  EXPECT_EQ(R::api2("getranddata")->at("allow_demo"), 1);
  EXPECT_FALSE(R::api2("gettmpfile"));
  EXPECT_FALSE(R::api2(""));

  EXPECT_EQ(R::api2_getranddata().at(R::RANDDATA_KEY).as_string().size(), 16u);
  EXPECT_EQ(R::api2_getranddata({{"length", 5}}).at(R::RANDDATA_KEY).as_string().size(), 5u);
  EXPECT_EQ(R::getranddata(7).size(), 7u);
}

TEST(Rand, ShortFormsMakeWhatTheFullFormMakes) {
  FixtureDir fx;
  struct stat st;
  {
    // The trailers are used in order, the first for the file and the second for the directory.
    Trailers t({"0123abcd", "4567cdef"});
    EXPECT_EQ(R::get_tmp_file_by_name_value(fx / "f", "s"), fx / "f.s.0123abcd");
    EXPECT_EQ(R::get_tmp_dir_by_name(fx / "d", "s"), fx / "d.s.4567cdef");
  }
  ASSERT_EQ(::lstat((fx / "f.s.0123abcd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((fx / "d.s.4567cdef").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Without arguments: DEFAULT_TEMPLATE and DEFAULT_SUFFIX.
  const std::string stem = std::string(R::DEFAULT_TEMPLATE) + std::string(R::DEFAULT_SUFFIX) + R::NAME_SEPARATOR;
  // The hook ended with the block above, so these trailers are random and only the part before
  // them can be compared. Both entries lie outside the fixture directory and are removed by hand.
  R::Entry file = R::gettmpfile();
  const std::string dir = R::gettmpdir();
  EXPECT_TRUE(file.fd.valid());
  EXPECT_EQ(file.name.rfind(stem, 0), 0u) << file.name;
  EXPECT_EQ(dir.rfind(stem, 0), 0u) << dir;
  EXPECT_TRUE(lexists(file.name) && lexists(dir));
  ::unlink(file.name.c_str());
  ::rmdir(dir.c_str());
}
