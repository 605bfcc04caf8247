/*
 * Exercises temporary files and directories from creation to removal: their modes, the shape of
 * their names, the options, and which recorded entries a cleanup may delete. Most cases point the
 * path option at a FixtureDir, create entries through a TempFile and then look at the file system
 * and the captured log. Umask, random-trailer hook, debug level, caller tag, home directory and
 * working directory are process-wide state, so cases that change them have to mind what they leave
 * for the next one. Two cases fork, one for a private mount and one for ownership between
 * processes.
 */
#include "Ostrel/TempFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/Rand.hpp"
#include "tests/support/FixtureDir.hpp"
#include "tests/support/LogCapture.hpp"

namespace TF = Ostrel::TempFile;
using Ostrel::Test::FixtureDir;

namespace {

using Ostrel::Test::LogCapture;

// Sets the umask for one scope and puts the previous one back, also when an ASSERT leaves the test
// early.
struct UmaskScope {
  mode_t old;
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
};

// Replaces the random part of names with the result of f for one scope; the empty function set at
// the end takes the hook out again.
struct HookScope {
  explicit HookScope(std::function<std::string(std::size_t)> f) { Ostrel::Rand::_set_trailer_hook(std::move(f)); }
  ~HookScope() { Ostrel::Rand::_set_trailer_hook({}); }
};

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Keeps the setuid, setgid and sticky bits along with the nine permission bits, so an unexpected
// special bit also fails a comparison.
mode_t perms(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string basename_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }

TF::Options at(const std::string& dir) { return {{std::string(TF::OPT_PATH), dir}}; }

// Runs body in a child with a private mount namespace and a fresh tmpfs on
// /var/tmp; the child's exit status is the number of failed checks.
int in_private_var_tmp(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(100);
    // Mounts may propagate to the parent namespace even after unshare. Making the whole tree
    // private first keeps the tmpfs below from appearing on the host's /var/tmp.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    if (::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(100);
    // _exit ends the child without running the exit handlers and stdio flushes inherited from the
    // test process.
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, which keeps a crash apart from the 100 that
  // leads to a skip.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// The caller tag as names carry it: its last 40 characters (the test
// binary's tag comes from its path, which is longer in some checkouts).
std::string tag_in_names() {
  const std::string& tag = TF::_callername();
  return tag.size() > 40 ? tag.substr(tag.size() - 40) : tag;
}

}  // namespace

TEST(TempFile, FileInDefaultPathIsExactly0600WhateverTheUmaskAndGoesWithTheObject) {
  // /var/tmp belongs to the host: the case runs on a private tmpfs there.
  int r = in_private_var_tmp([] {
    int failures = 0;
    // 0777 is the hard case: it would strip every permission bit from a plain open, so an exact
    // 0600 cannot rest on the requested mode alone.
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
      UmaskScope scope(mask);
      std::string path;
      {
        TF::TempFile t;
        std::optional<TF::Created> c = t.file();
        // Inside the child a check can only report through the exit status, so a failed creation
        // returns its own number instead of using a gtest assertion.
        if (!c || !c->fd.valid()) return 50;
        path = c->path;
        // umask returns the value it replaces. Setting the same mask again therefore shows whether
        // the creation left the mask as it found it.
        failures += ::umask(mask) != mask;  // restored by the creation
        failures += perms(path) != 0600;
        std::string want = std::string(TF::DEFAULT_PATH) + "/" + std::to_string(::getpid()) + ".";
        failures += !path.starts_with(want);
        failures += path.find(tag_in_names() + "__") == std::string::npos;
        failures += !path.ends_with(".tmp");
        failures += ::write(c->fd.get(), "xyz", 3) != 3;
        failures += Ostrel::Test::read_file(path) != "xyz";
      }
      // The TempFile has gone out of scope by now, so its destructor must have removed the file.
      failures += lexists(path);
    }
    return failures;
  });
  if (r == 100) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(r, 0);
}

TEST(TempFile, DirectoriesAreExactly0700AndFilesLandInThePathOption) {
  FixtureDir fx;
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    SCOPED_TRACE(mask);
    UmaskScope scope(mask);
    TF::TempFile t(at(fx.path()));
    std::optional<std::string> d = t.dir();
    std::optional<TF::Created> f = t.file();
    ASSERT_TRUE(d && f);
    EXPECT_EQ(::umask(mask), mask);
    EXPECT_EQ(perms(*d), 0700u);
    EXPECT_EQ(perms(f->path), 0600u);
    EXPECT_TRUE(f->path.starts_with(fx.path() + "/" + std::to_string(::getpid()) + "."));
    // Cleaned up inside the loop, while the object still exists, so the removal is shown to work
    // without the destructor.
    t.cleanup();
    EXPECT_FALSE(lexists(*d));
    EXPECT_FALSE(lexists(f->path));
  }
}

TEST(TempFile, NameShapeRandomPartBeforeTheSuffix) {
  FixtureDir fx;
  // With a fixed trailer the whole name can be compared, in the order pid, tag, "__", prefix,
  // trailer, suffix.
  HookScope hook([](std::size_t) { return std::string("0123abcd"); });
  TF::TempFile t(at(fx.path()));
  std::optional<TF::Created> c = t.file({{"prefix", "pre"}, {"suffix", "txt"}});
  ASSERT_TRUE(c);
  std::string want = std::to_string(::getpid()) + "." + tag_in_names() + "__pre.0123abcd.txt";
  EXPECT_EQ(basename_of(c->path), want);
  EXPECT_TRUE(lexists(c->path));
}

TEST(TempFile, MissingDirectoryWarnsThenRaisesTheCreationFailure) {
  FixtureDir fx;
  LogCapture log;
  TF::TempFile t(at(fx / "missing"));
  try {
    t.file();
    FAIL() << "no exception";
  } catch (const Ostrel::Exception::IO::TempCreateError& e) {
    // The exception carries the errno as decimal text, so it is compared with a string.
    EXPECT_EQ(e.get("error"), std::to_string(ENOENT));
    EXPECT_TRUE(e.get("path").value_or("").starts_with(fx / "missing/"));
  }
  ASSERT_EQ(log.count("warn"), 1u);
  EXPECT_NE(log.lines()[0].find(fx / "missing"), std::string::npos);
}

TEST(TempFile, CreatePathMakesTheLevelsAndCleanupRemovesInReverseOrderOnce) {
  FixtureDir fx;
  UmaskScope scope(022);
  LogCapture log;
  std::string outer = fx / "a", inner = fx / "a/b";
  // The debug option makes the removals show up as log lines, which is how their order is checked
  // below.
  TF::TempFile t(TF::Options{{"path", inner}, {"mkpath", "1"}, {"debug", "1"}});
  std::optional<TF::Created> c = t.file();
  ASSERT_TRUE(c);
  EXPECT_EQ(perms(outer), 0755u);
  EXPECT_EQ(perms(inner), 0755u);
  // Two levels are created, a and a/b, but they are reported in a single info line.
  EXPECT_EQ(log.count("info"), 1u);

  // Marks where the log stands before the cleanup, so that the lines from the creation are left
  // out of the comparison.
  std::size_t before = log.lines().size();
  t.cleanup();
  std::vector<std::string> removed(log.lines().begin() + static_cast<long>(before), log.lines().end());
  const std::vector<std::string> want = {
      "debug: TempFile: - file " + c->path,
      "debug: TempFile: - directory " + inner,
      "debug: TempFile: - directory " + outer,
  };
  // Creation order is a, a/b, file. Removal has to run backwards, because a directory can be
  // removed only once it is empty.
  EXPECT_EQ(removed, want);
  EXPECT_FALSE(lexists(outer));

  std::size_t after = log.lines().size();
  t.cleanup();
  // The first cleanup forgets what it removed, so a second one finds no entries and logs nothing.
  EXPECT_EQ(log.lines().size(), after);
}

TEST(TempFile, InvalidOptionKeysAreEachWarnedAndNothingIsStored) {
  LogCapture log;
  // Two of the three keys are unknown. They give a warning each, and the valid path is dropped
  // along with them.
  TF::TempFile t(TF::Options{{"bogus", "1"}, {"path", "/somewhere"}, {"zz", ""}});
  EXPECT_EQ(log.count("warn"), 2u);
  EXPECT_FALSE(t._get_opt("path"));
  EXPECT_TRUE(t.set_opts({{"path", "/x"}, {"prefix", ""}}));
  EXPECT_EQ(t._get_opt("path"), "/x");
  // An empty string is a stored value, distinct from an option that was never set.
  EXPECT_EQ(t._get_opt("prefix"), "");
  // A true call option wins; a false one ("" or "0") does not.
  EXPECT_EQ(t._get_opt("path", {{"path", "/y"}}), "/y");
  EXPECT_EQ(t._get_opt("path", {{"path", "0"}}), "/x");
  // Keys are case-sensitive, and a refused call leaves the earlier value in place.
  EXPECT_FALSE(t.set_opts({{"Path", "/z"}}));
  EXPECT_EQ(t._get_opt("path"), "/x");
}

TEST(TempFile, DebugOptionSetsTheProcessLevelAndANewObjectResetsIt) {
  LogCapture log;
  TF::TempFile a(TF::Options{{"debug", "1"}});
  EXPECT_EQ(Ostrel::Debug::debug_level(), 1);
  // Constructing b without the debug option sets the level back to 0, although a is still alive
  // and had asked for 1.
  TF::TempFile b;
  EXPECT_EQ(Ostrel::Debug::debug_level(), 0);
}

// Letters, digits, '-', '.' and '_' pass; a slash, space, shell character, non-ASCII byte or
// embedded NUL is refused. A refusal gives no file and one warning rather than an exception.
TEST(TempFile, PrefixChecks) {
  struct Case {
    std::string prefix;
    bool accepted;
  };
  const Case cases[] = {
      {"ok-1.x_Y", true},
      {"...", true},
      {"a/b", false},
      {"a b", false},
      {"a$b", false},
      {"\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a*", false},
  };
  FixtureDir fx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    LogCapture log;
    TF::TempFile t(at(fx.path()));
    std::optional<TF::Created> f = t.file({{"prefix", c.prefix}});
    EXPECT_EQ(f.has_value(), c.accepted);
    EXPECT_EQ(log.count("warn"), c.accepted ? 0u : 1u);
    if (f) {
      EXPECT_NE(f->path.find("__" + c.prefix + "."), std::string::npos);
    }
  }
}

TEST(TempFile, CallerTagIsCutToItsLast40Characters) {
  FixtureDir fx;
  // 15 + 25 + 15 = 55 characters. Cutting to the last 40 drops exactly the 15 of
  // "HEAD_THAT_GOES_", which is the substr(15) expected below.
  std::string tag = "HEAD_THAT_GOES_" + std::string(25, 'K') + "ABCDEFGHIJKLMNO";  // 55
  ASSERT_EQ(tag.size(), 55u);
  TF::_set_callername(tag);
  std::optional<TF::Created> c;
  {
    TF::TempFile t(at(fx.path()));
    c = t.file();
  }
  // The tag is process-wide, so it is reset before the first assertion that could leave the test.
  TF::_set_callername(std::nullopt);
  ASSERT_TRUE(c);
  std::string name = basename_of(c->path);
  std::string want = std::to_string(::getpid()) + "." + tag.substr(15) + "__.";
  EXPECT_TRUE(name.starts_with(want)) << name;
}

// Letters become upper case and digits stay; other bytes turn into '_' one by one, so the two-byte
// character in the fourth case gives two underscores.
TEST(TempFile, CallerTagFromProgramName) {
  struct Case {
    std::string_view program, tag;
  };
  const Case cases[] = {
      {"crontab", "CRONTAB"},
      {"/usr/bin/crontab", "_USR_BIN_CRONTAB"},
      {"a-b.c_9", "A_B_C_9"},
      {"\xc3\xa9t", "__T"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(TF::_callername_of(c.program), c.tag);
  }
}

TEST(TempFile, ACollidingFinalNameKeepsTheCreatedNameAndIsStillRemoved) {
  FixtureDir fx;
  LogCapture log;
  // A constant trailer makes the second file end up with the same final name as the first, which
  // random trailers would hardly ever do.
  HookScope hook([](std::size_t) { return std::string("deadbeef"); });
  TF::TempFile t(at(fx.path()));
  std::optional<TF::Created> a = t.file();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->path.ends_with(".deadbeef.tmp"));
  // The second file is created as ".tmp.deadbeef"; moving it onto the first
  // would replace that file, so it keeps its name.
  std::optional<TF::Created> b = t.file();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->path.ends_with(".tmp.deadbeef"));
  EXPECT_EQ(log.count("warn"), 1u);
  // Written through the first descriptor and read back by path, to show that the path still leads
  // to the first file.
  ASSERT_EQ(::write(a->fd.get(), "first", 5), 5);
  EXPECT_EQ(Ostrel::Test::read_file(a->path), "first");
  t.cleanup();
  EXPECT_FALSE(lexists(a->path));
  EXPECT_FALSE(lexists(b->path));
}

// The part after the last dot moves in front of the suffix: ".tmp.abcdef12" becomes
// ".abcdef12.tmp". The suffix may be given with or without its dot, but in the name it needs a dot
// before and after it, and the trailer may not contain a slash. A name that does not match comes
// back unchanged, and no name gives no name.
TEST(TempFile, SuffixMoveMatchesThePlainSuffixOnly) {
  struct Case {
    std::optional<std::string> name;
    std::string suffix;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/d/1.X__.tmp.abcdef12", "tmp", "/d/1.X__.abcdef12.tmp"},
      {"/d/1.X__.tmp.abcdef12", ".tmp", "/d/1.X__.abcdef12.tmp"},
      {"/d/1.X__p.a.b.abcdef12", "a.b", "/d/1.X__p.abcdef12.a.b"},
      {"/d/1.X__.t+p.abcdef12", "t+p", "/d/1.X__.abcdef12.t+p"},
      {"/d/1.X__.(x.abcdef12", "(x", "/d/1.X__.abcdef12.(x"},
      // Pattern characters in a suffix match only themselves.
      {"/d/1.X__.tttp.abcdef12", "t+p", "/d/1.X__.tttp.abcdef12"},
      {"/d/1.X__.tmp.abcdef12", ".*", "/d/1.X__.tmp.abcdef12"},
      {"/d/1.X__.tmp.abcdef12", "t.p", "/d/1.X__.tmp.abcdef12"},
      {"/d/1.X__.tmpabcdef12", "tmp", "/d/1.X__.tmpabcdef12"},
      {"/d/1.X__.tmp.abc/ef12", "tmp", "/d/1.X__.tmp.abc/ef12"},
      {"tmp.abcdef12", "tmp", "tmp.abcdef12"},
      {std::nullopt, "tmp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)") + " " + c.suffix);
    EXPECT_EQ(TF::_make_suffix_rightmost(c.name, c.suffix), c.want);
  }
}

TEST(TempFile, CleanupInAForkedChildThatCreatedNothingRemovesNothing) {
  FixtureDir fx;
  TF::TempFile t(at(fx.path()));
  std::optional<TF::Created> parent_file = t.file();
  ASSERT_TRUE(parent_file);
  std::string child_file = fx / "child-own";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child holds a copy of t that includes the parent's entry. Cleanup must skip it, as the
    // parent still uses the file.
    t.cleanup();  // nothing of this process's own
    int bad = !lexists(parent_file->path);
    int fd = ::open(child_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    t.needunlink(child_file);
    t.cleanup();
    bad += lexists(child_file) ? 2 : 0;
    bad += !lexists(parent_file->path) ? 4 : 0;
    // The status is a sum of separate bits: 1 if the first cleanup took the parent's file, 2 if
    // the child's own file stayed, 4 if the second cleanup took the parent's file.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(lexists(parent_file->path));
  t.cleanup();
  EXPECT_FALSE(lexists(parent_file->path));
}

TEST(TempFile, CleanupOfTheWorkingDirectoryMovesToItsParent) {
  FixtureDir fx;
  char old_cwd[4096];
  ASSERT_TRUE(::getcwd(old_cwd, sizeof old_cwd));
  LogCapture log;
  TF::TempFile t(at(fx.path()));
  std::optional<std::string> d = t.dir();
  ASSERT_TRUE(d);
  ASSERT_EQ(::chdir(d->c_str()), 0);
  t.cleanup();
  char now[4096];
  ASSERT_TRUE(::getcwd(now, sizeof now));
  std::string cwd = now;
  // Goes back before the checks on the result, so a failure there does not leave later tests in
  // the fixture directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_FALSE(lexists(*d));
  char real_fx[4096];
  // getcwd gives a path with links resolved, so the fixture path has to be resolved the same way
  // before the two are compared.
  ASSERT_TRUE(::realpath(fx.path().c_str(), real_fx));
  EXPECT_EQ(cwd, real_fx);
  EXPECT_EQ(log.count("warn"), 1u);
}

TEST(TempFile, RefusedAndVanishedEntries) {
  FixtureDir fx;
  struct stat before;
  // Type and inode of /dev/null are compared before and after, which would show the device being
  // removed or replaced by a plain file.
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  std::string relative_name = "not-a-recorded-path";
  {
    LogCapture log;
    Ostrel::Debug::debug_level(1);
    TF::TempFile t(at(fx.path()));
    // Set again because the constructor on the line above resets the level to 0.
    Ostrel::Debug::debug_level(1);
    std::optional<std::string> gone = t.file_value();
    ASSERT_TRUE(gone);
    ASSERT_EQ(::unlink(gone->c_str()), 0);
    t.needunlink(std::string(TF::SENTINEL_PATH));
    t.needunlink(relative_name);
    t.cleanup();
    // Three entries go into this cleanup. Two warnings are expected, and a single debug line that
    // names the file already unlinked: a vanished entry is not treated as a problem.
    EXPECT_EQ(log.count("warn"), 2u);
    ASSERT_EQ(log.count("debug"), 1u);
    EXPECT_NE(log.lines().back().find(*gone), std::string::npos);
  }
  struct stat after;
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The directory has to be recorded before the file, so that removal in reverse order empties it
// before deleting it.
TEST(TempFile, FileInDirRecordsBothDirectoryFirst) {
  FixtureDir fx;
  TF::TempFile t(at(fx.path()));
  std::optional<TF::Created> c = t.file_in_dir({{"prefix", "in"}});
  ASSERT_TRUE(c);
  std::string d = c->path.substr(0, c->path.rfind('/'));
  EXPECT_NE(d, fx.path());
  EXPECT_EQ(perms(d), 0700u);
  EXPECT_EQ(perms(c->path), 0600u);
  t.cleanup();
  EXPECT_FALSE(lexists(d));
}

TEST(TempFile, FileReadwriteReadsBackAndThePathOnlyFormsAreRefused) {
  FixtureDir fx;
  TF::TempFile t(at(fx.path()));
  std::optional<TF::Created> c = t.file_readwrite();
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->fd.get(), "rw", 2), 2);
  char buf[4] = {};
  // pread at offset 0 is used because the write has moved the file position to the end. It asks
  // for 4 bytes and gets the 2 that exist.
  ASSERT_EQ(::pread(c->fd.get(), buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "rw");
  EXPECT_EQ(fcntl(c->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  LogCapture log;
  EXPECT_FALSE(t.file_readwrite_value());
  EXPECT_EQ(log.count("warn"), 1u);
  EXPECT_THROW(t.filename_only(), std::runtime_error);
  t.cleanup();
  // rmdir succeeds on an empty directory only, so this also proves that the two refused calls
  // created nothing that stayed. The directory is made again afterwards for the fixture.
  EXPECT_EQ(::rmdir(fx.path().c_str()), 0) << "something was left behind";
  ::mkdir(fx.path().c_str(), 0700);
}

TEST(TempFile, SafeTmpFileGoesIntoTheHomeTemporaryDirectoryAndIsNotRecorded) {
  FixtureDir fx;
  UmaskScope scope(022);
  Ostrel::homedir = fx.path();
  std::optional<TF::Created> f = TF::get_safe_tmpfile();
  std::optional<TF::Created> d = TF::get_safe_tmpdir();
  // A home that does not exist must give an empty result and one warning, not an exception.
  Ostrel::homedir = fx / "no/such/home";
  LogCapture log;
  std::optional<TF::Created> none = TF::get_safe_tmpfile();
  // Reset before the assertions, because homedir is global and an early return would pass it on to
  // later tests.
  Ostrel::homedir.reset();
  ASSERT_TRUE(f && d);
  EXPECT_EQ(perms(fx / "tmp"), 0755u);
  EXPECT_TRUE(f->path.starts_with(fx / "tmp/ostrel_safe_temp.tmp."));
  EXPECT_TRUE(f->fd.valid());
  EXPECT_EQ(perms(f->path), 0600u);
  EXPECT_EQ(perms(d->path), 0700u);
  EXPECT_FALSE(none);
  EXPECT_EQ(log.count("warn"), 1u);
}

TEST(TempFile, AnEntryThatBecameALinkToADirectoryIsRemovedAsALink) {
  FixtureDir fx;
  std::string precious = fx.mkdir("precious");
  fx.write("precious/keep", "k");
  TF::TempFile t(at(fx.path()));
  std::optional<std::string> f = t.file_value();
  std::optional<std::string> d = t.dir();
  ASSERT_TRUE(f && d);
  for (const std::string& p : {*f, *d}) {
    // One line serves both entries: unlink removes the file, and fails on the directory, which
    // rmdir then removes.
    ASSERT_TRUE(::unlink(p.c_str()) == 0 || ::rmdir(p.c_str()) == 0);
    ASSERT_EQ(::symlink(precious.c_str(), p.c_str()), 0);
  }
  t.cleanup();
  EXPECT_FALSE(lexists(*f));
  EXPECT_FALSE(lexists(*d));
  // Had the cleanup followed either link, it would have reached into precious; the kept file shows
  // that just the links went.
  EXPECT_TRUE(lexists(fx / "precious/keep"));
}
