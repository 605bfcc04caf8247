/*
 * Checks who may use crontab, from matching one name in a text up to reading cron.allow and
 * cron.deny under another identity. Most tests are tables: a row gives the state of both files and
 * the expected verdict, and the loop builds a new directory for it, so nothing carries over
 * between rows. Tests that take on alice's ids or hand files to other groups skip unless the
 * effective uid is 0. File-system ids and supplementary groups are state of the running process,
 * so these tests also check that a call puts them back; otherwise later rows would run with the
 * wrong rights.
 */
#include "otwrapd/AllowDeny.hpp"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/FixtureDir.hpp"

using Ostrel::Test::FixtureDir;
using otwrapd::AccessFiles;
using otwrapd::Account;
using otwrapd::cron_allowed;
using otwrapd::listed;

namespace {

constexpr auto Debian = otwrapd::CrontabKind::Debian;
constexpr auto Cronie = otwrapd::CrontabKind::Cronie;

// What each file holds; nothing: absent; kUnreadable: a directory in its place.
constexpr std::string_view kUnreadable = "\x01unreadable";

// An absent file and an empty one are different inputs: with no allow file the decision passes to
// deny, while an empty allow file lists nobody and so denies alice.
struct Case {
  std::string_view what;
  std::optional<std::string_view> allow;
  std::optional<std::string_view> deny;
  bool allowed;
};

// The earlier form, as root: the files read with this process's identity.
TEST(CronAllowDeny, DecidesAsTheSystemCrontab) {
  // Case holds only views, so a text built at run time needs a named string that outlives the
  // loop; a temporary inside the row would dangle. Read in pieces of 999 bytes, the 2000 bytes go
  // as 999, 999 and "xx\n", so alice still starts a piece of her own and is found.
  static const std::string long_line_then_alice = std::string(2000, 'x') + "\nalice\n";
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, true},
      {"listed in allow", "bob\nalice\n", std::nullopt, true},
      {"not listed in allow", "bob\n", std::nullopt, false},
      {"empty allow", "", std::nullopt, false},
      {"allow without final line feed", "bob\nalice", std::nullopt, false},
      {"allow with trailing space", "alice \n", std::nullopt, false},
      {"allow with leading space", " alice\n", std::nullopt, false},
      {"allow: a longer name is not a prefix match", "alice2\n", std::nullopt, false},
      {"allow: the last byte is cut, whatever it is", "bob\nalice ", std::nullopt, true},
      {"allow decides, deny is not read", "alice\n", "alice\n", true},
      {"allow unreadable", kUnreadable, std::nullopt, false},
      {"allow unreadable, deny lists nobody", kUnreadable, "", false},
      {"listed in deny", std::nullopt, "bob\nalice\n", false},
      {"not listed in deny", std::nullopt, "bob\n", true},
      {"deny without final line feed", std::nullopt, "alice", true},
      {"deny with trailing space", std::nullopt, "alice \n", true},
      {"deny after a very long line", std::nullopt, long_line_then_alice, false},
      {"deny unreadable", std::nullopt, kUnreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureDir dir;
    AccessFiles files{dir / "cron.allow", dir / "cron.deny"};
    // The marker becomes a directory and not a file of mode 0, because root may open a file
    // whatever its mode, while reading a directory as a file fails for root too.
    auto make = [&](const std::optional<std::string_view>& content, std::string_view name) {
      if (!content) return;
      if (*content == kUnreadable)
        dir.mkdir(name);
      else
        dir.write(name, *content, 0600);
    };
    make(c.allow, "cron.allow");
    make(c.deny, "cron.deny");
    EXPECT_EQ(cron_allowed("alice", files), c.allowed);
  }
}

// Opening a FIFO to read normally blocks until a writer comes, and none comes here, so a blocking
// open would show as a hang and not as a failed check. The deny file is absent as well, so the
// expected denial also proves that a FIFO does not count as a missing file, which would allow.
TEST(CronAllowDeny, AFifoInPlaceDeniesWithoutWaiting) {
  FixtureDir dir;
  ASSERT_EQ(::mkfifo((dir / "cron.allow").c_str(), 0600), 0);
  EXPECT_FALSE(cron_allowed("alice", {dir / "cron.allow", dir / "cron.deny"}));
}

// The line rule of each program's reading, one row per case, with the
// verdict of each: Debian's reads through a 1000-byte buffer (fgets, pieces
// of 999 bytes, each less its last byte), cronie through a 131072-byte one
// and stops at a piece that does not end, up to its first NUL, in its line
// feed. Each row measured against the program.
TEST(CronAllowDeny, ListedAsEachProgramReadsItsLines) {
  using namespace std::string_literals;
  // The lengths sit on both sides of the two buffer limits. With 998 bytes in front, Debian's
  // first piece ends in the "a" of alice and the next is "lice\n", so there is no match; with 999
  // the name starts a new piece. For cronie, 131070 bytes and a line feed just fit beside the
  // closing NUL, while with 131071 the line feed falls into the next piece.
  const std::string x998(998, 'x'), x999(999, 'x'), x131070(131070, 'x'), x131071(131071, 'x');
  // The text is an owning string because rows join temporaries. Rows with a NUL byte use the s
  // suffix, which keeps the full length; a plain literal converted to a string would end at the
  // first NUL.
  const struct {
    const char* what;
    std::string text;
    bool debian, cronie;
  } rows[] = {
      {"the name alone", "alice\n", true, true},
      {"among others", "bob\nalice\ncarol\n", true, true},
      {"not there", "bob\n", false, false},
      {"empty", "", false, false},
      {"no final line feed: the last byte is cut", "bob\nalice", false, false},
      {"the last byte is cut, whatever it is (cronie: no line feed)", "bob\nalice ", true, false},
      {"a trailing space", "alice \n", false, false},
      {"a leading space", " alice\n", false, false},
      {"a carriage return", "alice\r\n", false, false},
      {"a longer name", "alice2\n", false, false},
      {"a shorter name", "alic\n", false, false},
      {"an empty line before", "\nalice\n", true, true},
      {"999 bytes, then the name: a piece of its own", x999 + "alice\n", true, false},
      {"998 bytes, then the name: cut inside it", x998 + "alice\n", false, false},
      {"999 bytes, then the name without a line feed", x999 + "alice", false, false},
      {"999 bytes, then the name and one byte more", x999 + "alicee", true, false},
      {"1998 bytes, then the name", x999 + x999 + "alice\n", true, false},
      {"a line of 999 bytes, then the name", x999 + "\nalice\n", true, true},
      {"a line of 2000 bytes, then the name", std::string(2000, 'x') + "\nalice\n", true, true},
      {"a line of 131070 bytes, then the name", x131070 + "\nalice\n", true, true},
      {"a line of 131071 bytes (cronie: ends the reading)", x131071 + "\nalice\n", true, false},
      {"a NUL byte ends the piece: one byte more is cut", "alice\0zz\n"s, false, false},
      {"a NUL byte after one byte more", "alicee\0zz\n"s, true, false},
      {"a NUL byte inside the name's line", "alice\0\n"s, false, false},
      {"a NUL byte first", "\0alice\n"s, false, false},
      {"a NUL byte first: cronie passes the piece over", "\0bob\nalice\n"s, true, true},
      {"a line cut by a NUL (cronie: ends the reading)", "bob\0\nalice\n"s, true, false},
  };
  // Both readings get the same bytes, so a row whose two verdicts differ pins down a difference
  // between the programs and not between inputs.
  for (const auto& r : rows) {
    EXPECT_EQ(listed(r.text, "alice", Debian), r.debian) << r.what;
    EXPECT_EQ(listed(r.text, "alice", Cronie), r.cronie) << r.what;
  }
}

// The identity form, as the program would read the files for alice (uid
// 4001, gid 4001, supplementary group 4301), the program's group 4242.
constexpr uid_t kAlice = 4001;
// The three groups are distinct, and the program's is not in the list of alice's groups passed
// below. A file of group 4242 with mode 0640 can therefore be read only through the program's gid,
// which shows which identity was used.
constexpr gid_t kAliceGroup = 4001, kOtherGroup = 4301, kProgramGroup = 4242;

// The default is an absent file, so an empty FileSpec creates nothing. There is no owner field:
// make gives what it creates to root, so alice gets access only through the group or the other
// bits.
struct FileSpec {
  enum Kind { Absent, Text, Directory, Fifo, DanglingLink } kind = Absent;
  std::string_view text{};
  unsigned mode = 0644;
  gid_t group = 0;
};

FileSpec text(std::string_view t, unsigned mode = 0644, gid_t group = 0) { return {FileSpec::Text, t, mode, group}; }

// Returns void because the ASSERT macros need it; a failed one leaves this function only, and the
// calling test goes on.
void make(const FixtureDir& dir, std::string_view name, const FileSpec& f) {
  const std::string path = dir / name;
  // The absent file and the dangling link return before the shared steps below: chown and chmod
  // follow links, so both would fail on a target that does not exist.
  switch (f.kind) {
    case FileSpec::Absent: return;
    case FileSpec::Text: dir.write(name, f.text, f.mode); break;
    case FileSpec::Directory: dir.mkdir(name, 0755); break;
    case FileSpec::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case FileSpec::DanglingLink: dir.symlink(name, dir / "nothing"); return;
  }
  ASSERT_EQ(::chown(path.c_str(), 0, f.group), 0) << path;
  // The mode given to mkfifo is reduced by the umask, the one given to chmod is not, so this makes
  // the row's mode exact. It also replaces the directory's 0755 with the default 0644, which still
  // lets others open it for reading.
  ASSERT_EQ(::chmod(path.c_str(), f.mode), 0) << path;
}

TEST(CronAllowDeny, ReadsTheFilesWithTheProgramsIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another file-system identity needs root";
  const Account alice{kAlice, kAliceGroup, "alice"};
  const std::vector<gid_t> groups = {kAliceGroup, kOtherGroup};
  const FileSpec none{}, directory{FileSpec::Directory}, fifo{FileSpec::Fifo}, dangling{FileSpec::DanglingLink};
  // A file that is there but cannot be opened denies, even a deny file that lists only bob. A
  // directory does open but yields no lines: as allow it denies, as deny it lets her through. The
  // program_gid column differs in one row, where the same 0640 file is no longer readable.
  const struct {
    const char* what;
    FileSpec allow, deny;
    gid_t program_gid;
    bool allowed;
  } rows[] = {
      {"neither file", none, none, kProgramGroup, true},
      {"allow lists her", text("alice\n"), none, kProgramGroup, true},
      {"allow lists bob", text("bob\n"), none, kProgramGroup, false},
      {"allow lists her, 0600: she cannot read it", text("alice\n", 0600), none, kProgramGroup, false},
      {"deny lists bob, 0600: she cannot read it", none, text("bob\n", 0600), kProgramGroup, false},
      {"allow 0640 of the program's group", text("alice\n", 0640, kProgramGroup), none, kProgramGroup, true},
      {"the same, the program not set-group-ID", text("alice\n", 0640, kProgramGroup), none, kAliceGroup, false},
      {"allow 0640 of her supplementary group", text("alice\n", 0640, kOtherGroup), none, kProgramGroup, true},
      {"allow 0604 of the program's group: the group's bits decide", text("alice\n", 0604, kProgramGroup), none,
       kProgramGroup, false},
      {"allow decides before deny", text("alice\n"), text("alice\n"), kProgramGroup, true},
      {"deny lists her", none, text("bob\nalice\n"), kProgramGroup, false},
      {"allow is a directory: lists nobody", directory, none, kProgramGroup, false},
      {"deny is a directory: lists nobody", none, directory, kProgramGroup, true},
      {"allow is a FIFO", fifo, none, kProgramGroup, false},
      {"allow is a dangling link: absent", dangling, text("bob\n"), kProgramGroup, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FixtureDir dir;
    // Opening a file inside needs search permission on the directory. Without it for alice's uid,
    // rows would fail on the path and say nothing about the files' own modes.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make(dir, "cron.allow", r.allow);
    make(dir, "cron.deny", r.deny);
    EXPECT_EQ(cron_allowed(Debian, alice, groups, {kAlice, r.program_gid}, {dir / "cron.allow", dir / "cron.deny"}),
              r.allowed);
    // Root's identity again, whole.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    // The id -1 is invalid, so the call changes nothing and returns the current value; setfsgid
    // has no other way to be asked. A gid left over from the call above would show here.
    EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), static_cast<int>(::getegid()));
  }
}

// cronie, set-user-ID root: the files read as root with her gid and groups;
// one that cannot be opened is passed over; neither file denies.
TEST(CronAllowDeny, CronieReadsTheFilesAsRootAndNeitherFileDenies) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another file-system identity needs root";
  const Account alice{kAlice, kAliceGroup, "alice"};
  const std::vector<gid_t> groups = {kAliceGroup, kOtherGroup};
  const FileSpec none{}, directory{FileSpec::Directory}, fifo{FileSpec::Fifo}, dangling{FileSpec::DanglingLink};
  // In contrast to the Debian table, no files at all means denied, so rows that expect her to pass
  // need a deny file or her name in allow. The directory and FIFO rows for allow come with an
  // empty deny, which alone would allow her; the denial thus comes from allow. The text with a NUL
  // gives its length of 11, since a view made from the bare literal would stop after "bob".
  const struct {
    const char* what;
    FileSpec allow, deny;
    bool allowed;
  } rows[] = {
      {"neither file", none, none, false},
      {"an empty deny", none, text(""), true},
      {"allow lists her", text("alice\n"), none, true},
      {"allow lists bob", text("bob\n"), text(""), false},
      {"allow lists her, 0600 of root's: root reads it", text("alice\n", 0600), none, true},
      {"allow decides before deny", text("alice\n"), text("alice\n"), true},
      {"deny lists her", none, text("bob\nalice\n"), false},
      {"deny lists her after a line without its line feed", none, text(std::string_view("bob\0\nalice\n", 11)), true},
      {"allow is a directory: lists nobody", directory, text(""), false},
      {"deny is a directory: lists nobody", none, directory, true},
      {"allow is a FIFO", fifo, text(""), false},
      {"deny is a FIFO", none, fifo, false},
      {"allow is a dangling link: passed over", dangling, text("bob\n"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FixtureDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make(dir, "cron.allow", r.allow);
    make(dir, "cron.deny", r.deny);
    // The file-system uid stays 0 here and only the gid is hers, which is why the 0600 file of
    // root's can be read.
    EXPECT_EQ(cron_allowed(Cronie, alice, groups, {0, kAliceGroup}, {dir / "cron.allow", dir / "cron.deny"}),
              r.allowed);
    // A query only: -1 is no valid uid, so the current one is returned unchanged.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  }
}

TEST(CronAllowDeny, GivesBackRootsGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another file-system identity needs root";
  // The first getgroups call, with size 0, returns only the count; the second fills the list. It
  // is skipped for an empty list, where a size of 0 would again just count.
  auto groups_now = [] {
    std::vector<gid_t> g(static_cast<std::size_t>(::getgroups(0, nullptr)));
    if (!g.empty()) g.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(g.size()), g.data())));
    return g;
  };
  const std::vector<gid_t> before = groups_now();
  FixtureDir dir;
  dir.write("cron.allow", "alice\n", 0600);
  // The file does list alice, so the denial shows that the read was tried as her and failed on
  // mode 0600. The groups are therefore checked after a failed read, where an early return could
  // miss putting them back.
  EXPECT_FALSE(cron_allowed(Debian, Account{kAlice, kAliceGroup, "alice"}, {kAliceGroup, kOtherGroup},
                            {kAlice, kProgramGroup}, {dir / "cron.allow", dir / "cron.deny"}));
  EXPECT_EQ(groups_now(), before);
  // Root is allowed without a look at the files.
  EXPECT_TRUE(
      cron_allowed(Debian, Account{0, 0, "root"}, {0}, {0, kProgramGroup}, {dir / "cron.allow", dir / "cron.deny"}));
}

TEST(CronAllowDeny, TheProgramsGroupIsItsSetGroupIdGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of other groups needs root";
  FixtureDir dir;
  const Account alice{kAlice, kAliceGroup, "alice"};
  const struct {
    unsigned mode;
    gid_t expected;
  } rows[] = {
      {02755, kProgramGroup},  // set-group-ID
      {0755, kAliceGroup},     // not
      {02745, kAliceGroup},    // the bit without group execution: no set-group-ID
  };
  for (const auto& r : rows) {
    const std::string path = dir.write("crontab", "#!/bin/true\n", 0700);
    ASSERT_EQ(::chown(path.c_str(), 0, kProgramGroup), 0);
    // This must follow the chown: on Linux, changing the owner or group of an executable file
    // clears its set-user-ID and set-group-ID bits, even for root, and the 02755 row would then
    // test a plain program.
    ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
    EXPECT_EQ(otwrapd::program_gid(path, alice), r.expected) << std::oct << r.mode;
  }
  // Set-user-ID root (cronie): root's file-system uid, her gid.
  const std::string path = dir.write("crontab", "#!/bin/true\n", 0700);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  // Mode 04755 has no set-group-ID bit, so the uid comes from the file's owner and the gid from
  // the account.
  const otwrapd::ProgramIds ids = otwrapd::program_ids(path, alice);
  EXPECT_EQ(ids.uid, 0u);
  EXPECT_EQ(ids.gid, kAliceGroup);
  // A program that cannot be examined is an error, not a silent fall back to the caller's own gid.
  EXPECT_THROW(otwrapd::program_gid(dir / "missing", alice), std::runtime_error);
}

}  // namespace
