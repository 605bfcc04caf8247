/*
 * Drives the account lookups over small password and shadow files in a temporary directory, with
 * stat and the nscd probe replaced by counting functions. A test builds a Sources value, performs
 * a lookup, then checks the entry, the records left in the cache, and how many files were examined
 * or probes made. Rewriting a file with the same or a later modification time shows whether a
 * cached record was served or the file was read again. The cache, its safe flag, the substitute
 * source and the counters are shared by the whole process, so the fixture resets them around its
 * tests.
 */
#include "Ostrel/PwCache.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Ostrel/PwCache/Cache.hpp"
#include "Ostrel/PwCache/Helpers.hpp"
#include "tests/Ostrel/PwCache/PwFixture.hpp"

namespace PC = Ostrel::PwCache;
namespace Cache = Ostrel::PwCache::Cache;
namespace Helpers = Ostrel::PwCache::Helpers;
using PC::PwEntry;

namespace {

// The two times differ so that elements 11 and 12 of an entry show which file each time was taken
// from.
constexpr time_t kPasswdTime = 1000000;
constexpr time_t kShadowTime = 2000000;

// Order and gaps matter here: root precedes toor, which shares uid 0; bob has an empty field in
// the middle, and carol ends in empty ones. In the shadow file below, root and alice alone have
// lines.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "toor:x:0:0:second root:/toor:/bin/sh\n"
    "mail:x:8:8:mail:/var/mail:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "bob:x:1001:1001::/home/bob:/usr/local/vembrel/bin/sh\n"
    "carol:x:1002:1002:::\n";
const char kShadow[] =
    "root:$6$rootpw:19000:0:99999:7:::\n"
    "alice:$6$alicepw:19001:0:99999:14:::\n";

// The seams: every stat(2) of a lookup and every nscd probe is counted.
std::vector<std::string> g_stats;
// Notes the path and then does the real call, so the modification times still come from the files
// the test wrote.
int counting_stat(const char* path, struct stat* st) {
  g_stats.emplace_back(path);
  return ::stat(path, st);
}
int g_probes = 0;
// With 0 an unprivileged lookup goes on to the password file; with 1 it is answered by the system
// lookup.
int g_probe_answer = 0;
int counting_probe() {
  ++g_probes;
  return g_probe_answer;
}

// Gives an expected value that is present, so an empty string stays distinct from std::nullopt, an
// absent element.
PwEntry::Field F(const char* s) { return std::string(s); }

class PwCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    Cache::clear();
    Cache::is_safe(true);
    Helpers::deinit();
    g_stats.clear();
    g_probes = 0;
    g_probe_answer = 0;
    PC::_want_encrypted_password(false);
    passwd_ = dir_.write("passwd", kPasswd, kPasswdTime);
    shadow_ = dir_.write("shadow", kShadow, kShadowTime);
  }
  // Runs even when an ASSERT ends a test early, so a substitute source or the password flag cannot
  // leak into the next test.
  void TearDown() override {
    Cache::clear();
    Cache::is_safe(true);
    Helpers::deinit();
    PC::_want_encrypted_password(false);
  }
  // An unprivileged process without nscd unless told otherwise.
  PC::Sources sources(uid_t euid = 1000) const {
    // Members not named here, fail_closed among them, keep their defaults; tests change them on
    // their own copy.
    return PC::Sources{.passwd_file = passwd_.c_str(),
                       .shadow_file = shadow_.c_str(),
                       .euid = euid,
                       .nscd_probe = counting_probe,
                       .stat_fn = counting_stat};
  }
  Ostrel::PwTest::TempDir dir_;
  std::string passwd_, shadow_;
};

}  // namespace

TEST(PwKey, EmptyAndZeroAreWrittenAsZero) {
  EXPECT_EQ(PC::_pwkey(2, "0"), "2:0");
  EXPECT_EQ(PC::_pwkey(2, ""), "2:0");
  // Only the empty value is rewritten. "00" is kept as given, so it makes a different key from "0"
  // although both are the number zero.
  EXPECT_EQ(PC::_pwkey(2, "00"), "2:00");
  EXPECT_EQ(PC::_pwkey(0, "root"), "0:root");
}

TEST_F(PwCacheTest, FileEntryIsCachedUnderBothKeys) {
  PC::_want_encrypted_password(false);
  const auto e = PC::_getpwuid("1000", sources());
  ASSERT_TRUE(e && !e->empty());
  // Elements 9 and 10 are "-1" because no shadow data was merged. For the same reason element 12
  // repeats the password file's time instead of showing 2000000.
  const PwEntry::Field expected[] = {F("alice"), F("x"),       F("1000"),        F("1000"),      F(""),
                                     F(""),      F("Alice"),   F("/home/alice"), F("/bin/bash"), F("-1"),
                                     F("-1"),    F("1000000"), F("1000000")};
  for (std::size_t i = 0; i < PwEntry::kSize; ++i) EXPECT_EQ((*e)[i], expected[i]) << i;
  // The unprivileged caller asks about nscd once; the answer 0 is what sends it to the file.
  EXPECT_EQ(g_probes, 1);
  ASSERT_TRUE(Cache::_cache().contains("2:1000"));
  ASSERT_TRUE(Cache::_cache().contains("0:alice"));
  EXPECT_EQ(Cache::_cache()["0:alice"].contents, e);
  EXPECT_EQ(Cache::_cache()["0:alice"].cachetime, kPasswdTime);
  EXPECT_EQ(Cache::_cache()["2:1000"].hcachetime, kPasswdTime);

  // The uid key now exists: the second lookup neither probes nor reads.
  EXPECT_EQ(PC::_getpwuid_value("1000", sources()), "alice");
  EXPECT_EQ(g_probes, 1);
  EXPECT_EQ(PC::_getpwnam_value("alice", sources()), "1000");
}

TEST_F(PwCacheTest, EmptyTrailingFieldsAreAbsentElements) {
  const auto e = PC::_getpwnam("carol", sources());
  ASSERT_TRUE(e && !e->empty());
  EXPECT_EQ((*e)[3], F("1002"));
  // The line ends in ":::", so splitting drops the empty fields and elements 6 to 8 have no value.
  // Elements 9 and up do not come from that line and are still filled.
  EXPECT_EQ((*e)[6], std::nullopt);
  EXPECT_EQ((*e)[7], std::nullopt);
  EXPECT_EQ((*e)[8], std::nullopt);
  EXPECT_EQ((*e)[9], F("-1"));
  const auto b = PC::_getpwnam("bob", sources());
  EXPECT_EQ((*b)[6], F(""));  // empty but followed by fields: present
}

TEST_F(PwCacheTest, CachedLookupOfANonFixedKeyCostsExactlyOneStat) {
  ASSERT_TRUE(PC::_getpwnam("alice", sources()));
  EXPECT_EQ(g_stats.size(), 1u);  // the read itself examines the file once
  // Rewrite the file behind the cache's back, keeping its time: a lookup that
  // read the file would see the change.
  dir_.write("passwd", "alice:x:1000:1000:Changed:/elsewhere:/bin/sh\n", kPasswdTime);
  g_stats.clear();
  const auto e = PC::_getpwnam("alice", sources());
  // A hit is confirmed by comparing the file's modification time with the recorded one, hence one
  // stat. The shadow file is not examined for an unprivileged caller.
  EXPECT_EQ(g_stats, std::vector<std::string>({passwd_}));
  EXPECT_EQ(e->home_dir(), F("/home/alice"));
  g_stats.clear();
  EXPECT_EQ(PC::_getpwuid_value("1000", sources()), "alice");
  EXPECT_EQ(g_stats.size(), 1u);
}

TEST_F(PwCacheTest, FixedKeysAreAnsweredWithoutAStat) {
  ASSERT_TRUE(PC::_getpwnam("root", sources()));
  ASSERT_TRUE(PC::_getpwnam("mail", sources()));
  // Even a changed password file is not looked at.
  dir_.write("passwd", "root:x:0:0:new:/newroot:/bin/sh\nmail:x:8:8::/m:/bin/sh\n", kPasswdTime + 5);
  g_stats.clear();
  // The keys used here, "0:root", "2:0" and "0:mail", are served without comparing times, so they
  // keep the old directories until the cache is emptied.
  EXPECT_EQ(PC::_getpwnam("root", sources())->home_dir(), F("/root"));
  EXPECT_EQ(PC::_getpwuid("0", sources())->home_dir(), F("/root"));
  EXPECT_EQ(PC::_getpwnam("mail", sources())->home_dir(), F("/var/mail"));
  EXPECT_EQ(g_stats.size(), 0u);
  // "2:8" is not a fixed key: the change is noticed.
  EXPECT_EQ(PC::_getpwuid("8", sources())->home_dir(), F("/m"));
}

TEST_F(PwCacheTest, ChangedModificationTimeEmptiesBothCaches) {
  ASSERT_TRUE(PC::_getpwnam("alice", sources()));
  ASSERT_TRUE(PC::_getpwnam("bob", sources()));
  EXPECT_EQ(PC::_gethomedir("bob", sources()), "/home/bob");
  // Two accounts, each stored under its name and its uid; the home directory answer lives in a
  // separate cache.
  EXPECT_EQ(Cache::_cache().size(), 4u);
  dir_.write("passwd", "alice:x:1000:1000:A:/home/alice2:/bin/sh\nbob:x:1001:1001::/home/bob2:/bin/sh\n",
             kPasswdTime + 1);
  const auto e = PC::_getpwnam("alice", sources());
  EXPECT_EQ(e->home_dir(), F("/home/alice2"));
  EXPECT_EQ((*e)[11], F("1000001"));
  // Only the fresh entry is left; bob's records and the home cache are gone.
  EXPECT_EQ(Cache::_cache().size(), 2u);
  EXPECT_TRUE(Cache::_homedir_cache().empty());
  EXPECT_EQ(PC::_gethomedir("bob", sources()), "/home/bob2");
}

TEST_F(PwCacheTest, UnexaminablePasswordFileLeavesTheRecordFresh) {
  ASSERT_TRUE(PC::_getpwnam("alice", sources()));
  // With the file gone, stat gives no time to compare. The lookup then trusts the cached record
  // and does not turn a known account into a miss.
  ASSERT_EQ(::unlink(passwd_.c_str()), 0);
  EXPECT_EQ(PC::_getpwnam_value("alice", sources()), "1000");
}

TEST_F(PwCacheTest, SecondUidZeroAccountIsCachedByNameOnly) {
  const auto toor = PC::_getpwnam("toor", sources());
  ASSERT_TRUE(toor && !toor->empty());
  EXPECT_TRUE(Cache::_cache().contains("0:toor"));
  // Storing toor under "2:0" would make a later lookup of uid 0 answer with the wrong name.
  EXPECT_FALSE(Cache::_cache().contains("2:0"));
  // This lookup reads the file and takes the first line with uid 0, which is root's.
  EXPECT_EQ(PC::_getpwuid_value("0", sources()), "root");
  EXPECT_EQ(Cache::_cache()["2:0"].contents->login_name(), F("root"));
  // And the superuser's entry is never displaced from "2:0".
  Cache::_cache().erase("0:toor");
  ASSERT_TRUE(PC::_getpwnam("toor", sources()));
  EXPECT_EQ(Cache::_cache()["2:0"].contents->login_name(), F("root"));
}

TEST_F(PwCacheTest, SuperusersEntryFormMergesTheShadowLine) {
  PC::_want_encrypted_password(true);
  const auto e = PC::_getpwuid("1000", sources(0));
  ASSERT_TRUE(e && !e->empty());
  EXPECT_EQ((*e)[0], F("alice"));
  EXPECT_EQ((*e)[1], F("$6$alicepw"));
  // Counting from zero, element 9 is field 5 of alice's shadow line and element 10 is field 2:
  // "14" and "19001".
  EXPECT_EQ((*e)[9], F("14"));
  EXPECT_EQ((*e)[10], F("19001"));
  EXPECT_EQ((*e)[11], F("1000000"));
  EXPECT_EQ((*e)[12], F("2000000"));
  // The cache now holds an encrypted password, so it no longer counts as safe.
  EXPECT_FALSE(Cache::is_safe());
  EXPECT_EQ(g_probes, 0);  // the superuser never uses the system lookup

  // A cached hit examines both files.
  g_stats.clear();
  EXPECT_EQ(PC::_getpwnam("alice", sources(0)), e);
  EXPECT_EQ(g_stats, std::vector<std::string>({passwd_, shadow_}));

  // A changed shadow file makes the record stale.
  dir_.write("shadow", "alice:$6$newpw:19002:0:99999:14:::\n", kShadowTime + 1);
  // The password file is unchanged here; the shadow file's later time alone is enough to discard
  // the record.
  EXPECT_EQ((*PC::_getpwnam("alice", sources(0)))[1], F("$6$newpw"));

  // Made safe, the record no longer serves the entry form, which reads the
  // shadow file again; the value form is still served.
  Cache::pwmksafecache();
  EXPECT_TRUE(Cache::is_safe());
  // Making the cache safe keeps the record but replaces its password with "x".
  EXPECT_EQ((*Cache::_cache()["0:alice"].contents)[1], F("x"));
  g_stats.clear();
  EXPECT_EQ((*PC::_getpwnam("alice", sources(0)))[1], F("$6$newpw"));
  EXPECT_FALSE(Cache::is_safe());
  EXPECT_EQ(g_stats.size(), 2u);
}

TEST_F(PwCacheTest, SuperusersValueFormReadsNoShadowFile) {
  Ostrel::PwTest::CaptureLog log;
  PC::Sources s = sources(0);
  const std::string missing = dir_.file("no-shadow");
  // A path that does not exist acts as a trap: trying to open it would log a warning, and
  // examining it would show up in g_stats.
  s.shadow_file = missing.c_str();
  PC::_want_encrypted_password(false);
  EXPECT_EQ(PC::_getpwuid_value("1000", s), "alice");
  const auto e = PC::_getpwnam("alice", s);
  EXPECT_EQ((*e)[1], F("x"));
  EXPECT_EQ((*e)[9], F("-1"));
  for (const std::string& p : g_stats) EXPECT_NE(p, missing);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(Cache::is_safe());
}

TEST_F(PwCacheTest, MissingShadowDataWarnsAndKeepsThePasswordFileEntry) {
  PC::_want_encrypted_password(true);
  {
    Ostrel::PwTest::CaptureLog log;
    const auto bob = PC::_getpwnam("bob", sources(0));
    EXPECT_EQ((*bob)[1], F("x"));
    // The shadow file was examined even though it has no line for bob, so its time is recorded
    // while the password stays "x".
    EXPECT_EQ((*bob)[12], F("2000000"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("bob"), std::string::npos);
    // No encrypted password was found, so nothing stored makes the cache unsafe.
    EXPECT_TRUE(Cache::is_safe());
  }
  {
    // Drops the records left by the first block, so that alice is looked up anew with the missing
    // shadow file.
    Cache::clear();
    Ostrel::PwTest::CaptureLog log;
    PC::Sources s = sources(0);
    const std::string missing = dir_.file("no-shadow");
    s.shadow_file = missing.c_str();
    const auto alice = PC::_getpwnam("alice", s);
    EXPECT_EQ((*alice)[1], F("x"));
    EXPECT_EQ((*alice)[10], F("-1"));
    // One warning is for the file that cannot be opened, the other for the account left without
    // shadow data.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("open(" + missing + "): No such file or directory"), std::string::npos);
    EXPECT_NE(log.lines()[1].find("alice"), std::string::npos);
  }
}

TEST_F(PwCacheTest, ShadowIsSearchedByTheLoginNameOfAUidLookup) {
  // Both shadow lines hold "1" in field 2, so searching there for uid "0" would match neither. The
  // password is found only by first taking the name root from the password file.
  dir_.write("shadow", "x:1000:1:2:3:4:5\nroot:$6$r:1:0:0:7:::\n", kShadowTime);
  PC::_want_encrypted_password(true);
  const auto e = PC::_getpwuid("0", sources(0));
  EXPECT_EQ((*e)[1], F("$6$r"));
}

TEST_F(PwCacheTest, HomedirRemembersAMiss) {
  // The miss is remembered in the home directory cache, under the argument as given; "4242" is
  // looked up as a uid, and has its own record.
  EXPECT_EQ(PC::_gethomedir("nosuch", sources()), std::nullopt);
  EXPECT_EQ(PC::_gethomedir("4242", sources()), std::nullopt);
  EXPECT_TRUE(Cache::_cache().empty());  // a miss is not cached as an entry
  g_stats.clear();
  g_probes = 0;
  // Now present in the file, but the remembered miss answers.
  dir_.write("passwd", "nosuch:x:4242:1::/home/nosuch:/bin/sh\n", kPasswdTime);
  EXPECT_EQ(PC::_gethomedir("nosuch", sources()), std::nullopt);
  EXPECT_EQ(PC::_gethomedir("4242", sources()), std::nullopt);
  // A remembered home directory answer is returned before any file is examined, so an account
  // added later stays unseen until the cache is emptied.
  EXPECT_TRUE(g_stats.empty());
  EXPECT_EQ(g_probes, 0);
  Cache::clear();
  EXPECT_EQ(PC::_gethomedir("nosuch", sources()), "/home/nosuch");
  EXPECT_EQ(PC::_gethomedir("4242", sources()), "/home/nosuch");
}

TEST_F(PwCacheTest, HomedirOfTheEffectiveUidAndOfAnEmptyArgument) {
  // No argument means the effective uid, 1001 here, which is bob's. An empty string is not the
  // same thing: it is a miss, remembered under the empty key.
  EXPECT_EQ(PC::_gethomedir(std::nullopt, sources(1001)), "/home/bob");
  EXPECT_EQ(PC::_gethomedir("", sources()), std::nullopt);
  EXPECT_TRUE(Cache::_homedir_cache().contains(""));
}

TEST_F(PwCacheTest, UnusableArgumentsTouchNoFile) {
  // The explicit length keeps the trailing NUL in the view; a plain literal would end before it
  // and become the valid uid "1".
  const std::string_view bad_uids[] = {"", "12a", "-1", " 1", "1\n", std::string_view("1\0", 2)};
  for (std::string_view u : bad_uids) {
    SCOPED_TRACE(testing::PrintToString(std::string(u)));
    EXPECT_EQ(PC::_getpwuid(u, sources()), std::nullopt);
    EXPECT_EQ(PC::_getpwuid_value(u, sources()), std::nullopt);
  }
  // A colon or line feed could match across the borders of fields or lines, so such names are
  // refused before any file is opened.
  const std::string_view bad_names[] = {"", "alice:x", "alice\nbob", std::string_view("alice\0", 6)};
  for (std::string_view n : bad_names) {
    SCOPED_TRACE(testing::PrintToString(std::string(n)));
    EXPECT_EQ(PC::_getpwnam(n, sources()), std::nullopt);
  }
  EXPECT_EQ(PC::_getpwdata(std::nullopt, 0, 0, 0, false, sources()), std::nullopt);
  EXPECT_EQ(PC::_getpwdata("alice", std::nullopt, 0, 0, false, sources()), std::nullopt);
  EXPECT_EQ(PC::_getpwdata("a:b", 0, 0, 0, false, sources()), std::nullopt);
  EXPECT_TRUE(g_stats.empty());
  EXPECT_EQ(g_probes, 0);
}

TEST_F(PwCacheTest, UnknownAccountsAreEmptyAndNotCached) {
  // An empty entry means the search ran and found nothing, while std::nullopt is the answer to an
  // argument that cannot be searched for. The value forms return std::nullopt in both cases.
  EXPECT_EQ(PC::_getpwnam("nosuch", sources()), PwEntry());
  EXPECT_EQ(PC::_getpwuid("777", sources()), PwEntry());
  EXPECT_EQ(PC::_getpwuid_value("777", sources()), std::nullopt);
  EXPECT_EQ(PC::_getpwdata("nosuch", 0, 0, 0, false, sources()), PwEntry());
  EXPECT_TRUE(Cache::_cache().empty());
}

TEST_F(PwCacheTest, UnreadablePasswordFileWarnsAndIsTriedAgain) {
  Ostrel::PwTest::CaptureLog log;
  PC::Sources s = sources();
  const std::string missing = dir_.file("no-passwd");
  s.passwd_file = missing.c_str();
  // Cleared first, so that the ENOENT checked below must come from this lookup and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(PC::_getpwnam_value("alice", s), std::nullopt);
  EXPECT_EQ(errno, ENOENT);  // the reason stays for the caller
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("open(" + missing + "): No such file or directory"), std::string::npos);
  EXPECT_TRUE(Cache::_cache().empty());
  dir_.write("no-passwd", "alice:x:1000:1000::/h:/bin/sh\n", kPasswdTime);
  // The failure left nothing in the cache, so the lookup opens the file again and succeeds once it
  // exists.
  EXPECT_EQ(PC::_getpwnam_value("alice", s), "1000");
}

// Failing closed, a file that cannot be opened or read is never "no such
// account"; a readable file without the account still is.
TEST_F(PwCacheTest, FailClosedTellsAnUnreadableFileFromAMissingAccount) {
  Ostrel::PwTest::CaptureLog log;
  const std::string missing = dir_.file("no-passwd");
  const std::string directory = dir_.file("dir");
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  struct Case {
    std::string file;
    std::string text;
    int err;
  };
  // The two cases fail at different steps: the missing file at open, while a directory opens
  // read-only and then fails at read with EISDIR.
  for (const Case& c : {Case{missing, "open(" + missing + "): No such file or directory", ENOENT},
                        Case{directory, "read(" + directory + "): Is a directory", EISDIR}}) {
    SCOPED_TRACE(c.file);
    for (uid_t euid : {uid_t{1000}, uid_t{0}}) {
      PC::Sources s = sources(euid);
      s.passwd_file = c.file.c_str();
      s.fail_closed = true;
      // The superuser's pass also asks for the encrypted password, so both ways of building an
      // entry must throw when the password file cannot be read.
      PC::_want_encrypted_password(euid == 0);
      try {
        (void)PC::_getpwuid("1000", s);
        ADD_FAILURE() << "no Unreadable thrown";
      } catch (const PC::Unreadable& e) {
        EXPECT_EQ(e.what(), c.text);
        EXPECT_EQ(e.code(), c.err);
      }
    }
  }
  EXPECT_TRUE(log.lines().empty()) << "the caller reports it, not a warning";
  PC::Sources s = sources();
  s.fail_closed = true;
  // The file is readable this time, so an unknown uid gives an empty entry and no exception, even
  // when failing closed.
  EXPECT_EQ(PC::_getpwuid("777", s), PwEntry());
  EXPECT_EQ(PC::_getpwuid_value("1000", s), "alice");
}

TEST_F(PwCacheTest, UnprivilegedProcessUsesTheSystemLookupWhileNscdRuns) {
  g_probe_answer = 1;
  struct passwd* pw = ::getpwuid(0);
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns storage that the library may overwrite in the lookups
  // that follow.
  const std::string name = pw->pw_name, home = pw->pw_dir, shell = pw->pw_shell;

  const auto e = PC::_getpwuid("0", sources());
  ASSERT_TRUE(e && !e->empty());
  EXPECT_EQ((*e)[0], name);
  EXPECT_EQ((*e)[2], F("0"));
  EXPECT_EQ((*e)[4], F(""));
  EXPECT_EQ((*e)[7], home);
  EXPECT_EQ((*e)[8], shell);
  EXPECT_EQ((*e)[9], F("-1"));
  EXPECT_EQ((*e)[10], F("-1"));
  // No file was examined, so both time elements are "0"; the entry is not stored either, having no
  // file time to be checked against.
  EXPECT_EQ((*e)[11], F("0"));
  EXPECT_EQ((*e)[12], F("0"));
  EXPECT_TRUE(Cache::_cache().empty());  // not stored
  EXPECT_TRUE(g_stats.empty());          // the files were not examined
  EXPECT_EQ(PC::_getpwnam_value(name, sources()), "0");
  // 4294967295 is the largest 32-bit value, and the next number does not fit in 64 bits. Both must
  // give an empty entry, not the account of some truncated uid.
  EXPECT_EQ(PC::_getpwuid("4294967295", sources()), PwEntry());
  EXPECT_EQ(PC::_getpwuid("99999999999999999999", sources()), PwEntry());
  // Nothing was stored, so the four lookups above each had to probe, the one with the oversized
  // number included.
  EXPECT_EQ(g_probes, 4);

  // A cached key is answered from the cache, without a probe.
  ASSERT_TRUE(PC::_cache_pwdata(*PC::_getpwdata("alice", 0, 0, 0, false, sources())));
  g_probes = 0;
  EXPECT_EQ(PC::_getpwnam_value("alice", sources()), "1000");
  EXPECT_EQ(g_probes, 0);

  // The superuser, and a process with a substitute source, never ask.
  EXPECT_EQ(PC::_getpwuid_value("0", sources(0)), "root");
  EXPECT_EQ(Cache::_cache()["2:0"].contents->home_dir(), F("/root"));
  // Even an empty substitute source counts as one: uid 1 is a miss, and neither nscd nor the
  // system is asked.
  Helpers::tiedto({});
  EXPECT_EQ(PC::_getpwuid_value("1", sources()), std::nullopt);
  EXPECT_EQ(g_probes, 0);
}

TEST_F(PwCacheTest, SubstituteSourceAloneAnswers) {
  std::array<PwEntry::Field, PwEntry::kSize> f{};
  f[0] = "sub";
  f[2] = "5";
  f[7] = "/sub";
  // The substitute source uses the same "field:value" keys as the cache. "0:empty" is a key whose
  // record has no contents, which must read as a miss.
  Cache::CacheMap tie{{"0:sub", {1, 1, PwEntry(f)}}, {"0:empty", {1, 1, std::nullopt}}};
  Helpers::init(tie, true);
  EXPECT_TRUE(Helpers::istied());
  EXPECT_TRUE(Helpers::skip_uid_cache());
  EXPECT_EQ(PC::_getpwnam("sub", sources())->home_dir(), F("/sub"));
  EXPECT_EQ(PC::_getpwnam("empty", sources()), std::nullopt);
  // alice is in the password file, but a lookup does not fall back to it while a substitute source
  // is set.
  EXPECT_EQ(PC::_getpwnam("alice", sources()), std::nullopt);
  EXPECT_TRUE(g_stats.empty());
  Helpers::deinit();
  EXPECT_EQ(Helpers::tiedto(), nullptr);
  EXPECT_EQ(PC::_getpwnam_value("alice", sources()), "1000");
  Helpers::no_uid_cache();
  EXPECT_TRUE(Helpers::skip_uid_cache());
  Helpers::uid_cache();
  EXPECT_FALSE(Helpers::skip_uid_cache());
}

TEST_F(PwCacheTest, CacheOperations) {
  ASSERT_TRUE(PC::_getpwnam("alice", sources()));
  // A copy by value, so removing a key from the live cache leaves it whole and replace can restore
  // both of alice's records.
  Cache::CacheMap copy = Cache::_cache();
  const auto removed = Cache::remove_key("0:alice");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->contents->login_name(), F("alice"));
  // Removing a key that is already gone is harmless and reports std::nullopt.
  EXPECT_EQ(Cache::remove_key("0:alice"), std::nullopt);
  Cache::replace(copy);
  EXPECT_EQ(Cache::_cache(), copy);
  Cache::clear();
  EXPECT_TRUE(Cache::_cache().empty());
  EXPECT_EQ(Cache::pwcache_inited(), 0);
}

TEST(PwCacheHelpers, ConstantsAndErrors) {
  EXPECT_EQ(Helpers::default_conf_dir(), "/etc");
  EXPECT_EQ(Helpers::default_product_dir().size(), 11u);
  try {
    Helpers::confess("broken");
    FAIL();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests only whether the text starts with this prefix; the address after
    // it varies from run to run.
    EXPECT_EQ(std::string(e.what()).rfind("broken (backtrace: exe+0x", 0), 0u) << e.what();
  }
  EXPECT_FALSE(PC::init_passwdless_pwcache({"a"}));
}

// The public forms are the internal ones over the system's account files:
// each answers with the right field of the same entry (uid 0's, which every
// host has).
TEST_F(PwCacheTest, PublicFormsAnswerWithTheFieldsOfTheSystemEntry) {
  // Reads the host's own account files, so expected values are taken from the entry found and not
  // written into the test.
  const PwEntry root = PC::getpwuid_noshadow("0");
  if (root.empty()) GTEST_SKIP() << "no uid 0 in " << Helpers::PASSWD_FILE;
  ASSERT_TRUE(root.login_name());
  const std::string name = *root.login_name();
  EXPECT_EQ(PC::getpwuid_noshadow_value("0"), name);
  EXPECT_EQ(PC::getpwuid_value("0"), name);
  EXPECT_EQ(PC::getusername("0"), name);
  EXPECT_EQ(PC::getpwnam_noshadow_value(name), "0");
  EXPECT_EQ(PC::getpwnam_value(name), "0");
  EXPECT_EQ(PC::gethomedir("0"), root.home_dir());
  // "x" is refused as a uid, while the name below is searched for and not found; the value forms
  // answer both with std::nullopt.
  EXPECT_EQ(PC::getpwuid_value("x"), std::nullopt);
  EXPECT_EQ(PC::getpwnam_value("no such account here"), std::nullopt);
}
