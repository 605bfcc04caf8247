// The daemon end to end: the built otwrapd serving fixture users with each
// real system crontab (Debian's and cronie, the suites run once for each),
// in the private world of tests/support/DaemonFixture.hpp. The requests, the answers, the denial rules, the raw
// fetch, the history, the start-up rules and the road through the crontab
// command. The limits and the privilege boundary are in otwrapd_limits_test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "tests/support/DaemonTest.hpp"

namespace {

using namespace Ostrel::Test::Otwrapd;
namespace J = boost::json;

// Splits at line feeds and drops empty lines, so "a\n\nb" gives "a" and "b": a last piece without
// its line feed counts as a line, and a carriage return stays part of its line. Counts taken from
// the result, such as the one error line of RefusesUnsafeSettings, therefore do not see blank
// lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every line of the system crontab's own message appears whole in the text.
testing::AssertionResult in_own_words(std::string_view shown, std::string_view system_err) {
  // Without this check an empty message would leave the loop below nothing to look for, and the
  // assertion would succeed without having compared a single word.
  if (lines(system_err).empty()) return testing::AssertionFailure() << "the system crontab said nothing";
  // The comparison is by whole line, not by substring, so a message that was cut short or given a
  // prefix fails. Order is not checked and further lines are allowed, because the command's output
  // also holds its own text, such as the retry question.
  const std::vector<std::string> have = lines(shown);
  for (const std::string& l : lines(system_err))
    if (std::find(have.begin(), have.end(), l) == have.end())
      return testing::AssertionFailure() << "\"" << l << "\" is not a line of \"" << shown << "\"";
  return testing::AssertionSuccess();
}

// Uses lstat, so a symbolic link is described itself and not its target. If the call fails, the
// test is marked failed but goes on with the zeroed struct: its owner then reads as root and its
// mode as 0, so it is the mode check after it that fails as well.
struct stat stat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The TEST_P cases below take the system crontab they run against from kind(). The two fetch
// suites for a single program, OtwrapdDebianFetch and OtwrapdCronieFetch, are plain TESTs and are
// not declared here.
KIND_SUITE(OtwrapdCommand);
KIND_SUITE(OtwrapdSave);
KIND_SUITE(OtwrapdFetch);
KIND_SUITE(OtwrapdDenial);
KIND_SUITE(OtwrapdRequest);
KIND_SUITE(OtwrapdHistory);
KIND_SUITE(OtwrapdStart);
KIND_SUITE(OtwrapdLog);

// ---- The road through this project's crontab command.

TEST_P(OtwrapdCommand, ARestrictedUserListsInstallsEditsAndRemoves) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  const User& alice = bed->user("alice");
  const std::string installing = "crontab: installing new crontab\n";
  // Reads the spool anew at each call, so an expectation sees the state after the latest command.
  // text_of gives the user's text without the header that Debian's crontab puts before it, which
  // is why one expected text serves both kinds.
  auto spool_text = [&] { return bed->text_of("alice"); };

  Outcome r = bed->crontab("alice", {"-l"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  const std::string from_file = "0 * * * * /bin/true from a file\n";
  // tee runs as alice, so the file is created with her rights and belongs to her. The command is
  // then given the bare name "new", which is found only if it is looked up in her home directory.
  bed->run_as(alice, {"/usr/bin/tee", alice.home + "/new"}, from_file);
  r = bed->crontab("alice", {"new"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, installing);
  EXPECT_EQ(spool_text(), from_file);
  // The spool file has to look as the system crontab would leave it: owned by the user, in the
  // group the spool uses for this kind, mode 0600. The mask 07777 takes in the set-ID and sticky
  // bits too, so a stray one fails the comparison.
  struct stat st = stat_of(bed->spool_path("alice"));
  EXPECT_EQ(st.st_uid, alice.uid);
  EXPECT_EQ(st.st_gid, bed->spool_gid(alice.uid));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(bed->system_list("alice"), from_file) << "the system crontab sees what the daemon installed";

  const std::string from_stdin = "5 * * * * /bin/true from standard input\r\n";
  r = bed->crontab("alice", {}, from_stdin);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(spool_text(), from_stdin);
  r = bed->crontab("alice", {"-l"});
  EXPECT_EQ(r.out, from_stdin) << "listed byte for byte, carriage return and all";

  // -e: the scripted editor writes a good text.
  const std::string edited = "10 * * * * /bin/true edited\n";
  // The first line is valid and the second has minute 61, above the highest minute 59. With the
  // error on the second line, the two programs' ways of counting give different numbers, 2 and 1,
  // and the test can tell whose words it was shown.
  const std::string bad = "0 * * * * /bin/true good\n61 * * * * /bin/true bad minute\n";
  // The bad line in each program's words: cronie counts from 1, Debian's
  // crontab from 0.
  const std::string bad_line = kind() == Kind::Cronie ? "\"-\":2: bad minute" : "\"-\":1: bad minute";
  const std::string ctl = bed->work() + "/editor";
  // Writes a file into the scripted editor's directory as alice and returns its full path, ready
  // to be named in a "write" step. The steps file has one line for each run of the editor: the
  // first line serves the first run, the second line the run after a retry.
  auto text_file = [&](const std::string& name, const std::string& bytes) {
    Outcome w = bed->run_as(alice, {"/usr/bin/tee", ctl + "/" + name}, bytes);
    EXPECT_EQ(w.status, 0) << w.err;
    return ctl + "/" + name;
  };
  const std::string good_file = text_file("good", edited), bad_file = text_file("bad", bad);
  auto editor = [&](const std::string& steps) { bed->run_as(alice, {"/usr/bin/tee", ctl + "/steps"}, steps); };
  editor("write " + good_file + "\n");
  r = bed->crontab("alice", {"-e"}, "", {"VISUAL=scripted-ed"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, installing);
  EXPECT_EQ(spool_text(), edited);

  // -e with a refused text: the system's own words and the retry question;
  // yes edits again (now good).
  const Outcome direct = bed->run_as(bed->user("bob"), {"/usr/bin/crontab", "-"}, bad);
  // Bob runs the system crontab directly, so its words are captured without touching alice's
  // crontab. These are hard assertions because the comparisons further down use direct.err as the
  // expected message and would mean little if this run had gone differently.
  ASSERT_EQ(direct.status, 1) << "the system crontab refuses the bad text";
  ASSERT_NE(direct.err.find(bad_line), std::string::npos) << direct.err;
  const std::string question = "Do you want to retry the same edit? ";
  ::unlink((ctl + "/log").c_str());
  editor("write " + bad_file + "\nwrite " + good_file + "\n");
  // Gives the good file a new content before the second run writes it. The spool still holds the
  // "10 * * * *" text from the edit before; with the same text again, the check below would pass
  // even if the retry had installed nothing.
  bed->run_as(alice, {"/usr/bin/tee", ctl + "/good"}, "20 * * * * /bin/true second try\n");
  r = bed->crontab("alice", {"-e"}, "y\n", {"VISUAL=scripted-ed"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(in_own_words(r.out, direct.err)) << r.out;
  EXPECT_NE(r.out.find(question), std::string::npos) << r.out;
  EXPECT_EQ(spool_text(), "20 * * * * /bin/true second try\n");

  // No, or no answer at all (status 1): the crontab stays as it was.
  for (auto [answer, status] : {std::pair{"n\n", 0}, std::pair{"", 1}}) {
    SCOPED_TRACE(answer);
    ::unlink((ctl + "/log").c_str());
    // One step is enough here, since neither answer leads to a second run of the editor. The text
    // expected afterwards is the one the successful retry above left in the spool.
    editor("write " + bad_file + "\n");
    r = bed->crontab("alice", {"-e"}, answer, {"VISUAL=scripted-ed"});
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_TRUE(in_own_words(r.out, direct.err)) << r.out;
    EXPECT_EQ(spool_text(), "20 * * * * /bin/true second try\n");
  }

  // A refused install from standard input: status 1 and the system's words.
  r = bed->crontab("alice", {"-"}, bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(in_own_words(r.out, direct.err)) << r.out;
  EXPECT_NE(r.out.find(bad_line), std::string::npos) << r.out;

  r = bed->crontab("alice", {"-r"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both streams are joined before the search, so the notice is caught whichever of them it would
  // be written to.
  EXPECT_EQ((r.out + r.err).find("XDG_CACHE_HOME"), std::string::npos) << "cronie's backup notice is no answer";
  EXPECT_FALSE(bed->spool("alice").has_value()) << "removed";
  r = bed->crontab("alice", {"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(bed->spool_listing(), "") << "nothing left behind in the spool";
  struct stat cache;
  EXPECT_NE(::lstat((alice.home + "/.cache").c_str(), &cache), 0)
      << "no backup of a replaced crontab in her home (cronie keeps one where HOME says)";

  // The removed text comes back from the history.
  r = bed->otwrapd({"restore", "alice"});
  // With no generation number the newest one is restored, here the text that -r has just removed.
  // The daemon is still running at this point, so restore has to work beside it as well as without
  // it.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(spool_text(), "20 * * * * /bin/true second try\n");
  EXPECT_EQ(bed->system_list("alice"), "20 * * * * /bin/true second try\n");
  r = bed->crontab("alice", {"-l"});
  EXPECT_EQ(r.out, "20 * * * * /bin/true second try\n") << r.err;

  // A denied user hears it from the command.
  bed->etc("cron.deny", "alice\n");
  // cron.deny was written while the daemon was running, and the next request must already be
  // denied: the rule is read at the request and not once at the start. The denial comes on
  // standard output with status 1.
  r = bed->crontab("alice", {"-l"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "User alice is not allowed to use crontab through crontab; ask the administrator to allow you.\n");
}

// ---- The answers to the two requests.

TEST_P(OtwrapdSave, TheSystemCrontabDecidesInItsOwnWords) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  // The two long texts come to 10,001 * 7 = 70,007 bytes and 10,001 * 12 = 120,012 bytes. The
  // first has no entry at all, so it is refused for its number of lines alone; the second has as
  // many entries as lines.
  const std::string many_lines = [] {
    std::string s;
    for (int i = 0; i < 10'001; ++i) s += "# line\n";
    return s;
  }();
  const std::string many_entries = [] {
    std::string s;
    for (int i = 0; i < 10'001; ++i) s += "0 * * * * a\n";
    return s;
  }();
  // The verdicts measured against each program; the installed one judges
  // each row again as bob.
  struct Row {
    const char* name;
    std::string text;
    bool refused_by_debian, refused_by_cronie;
  };
  // The NUL row passes its length, 21, because a string built from the literal alone would end at
  // the NUL: 15 bytes before it, the NUL, "true" and the line feed. The rows of 998 and 999 bytes
  // sit on both sides of Debian's limit for a command; cronie takes both. A missing final line
  // feed is refused after an entry but accepted after a comment.
  const Row rows[] = {
      {"bad minute on line 1", "61 * * * * /bin/true\n", true, true},
      {"bad line 2", "0 * * * * /bin/true\nnot a cron line\n", true, true},
      {"no final line feed", "0 * * * * /bin/true", true, true},
      {"a NUL byte", std::string("0 * * * * /bin/\0true\n", 21), true, true},
      {"10,001 comment lines", many_lines, true, true},
      {"10,001 entries", many_entries, true, true},
      {"a command of 999 bytes", "0 * * * * " + std::string(999, 'x') + "\n", true, false},
      {"one line", "0 * * * * /bin/true\n", false, false},
      {"raw bytes", "0 * * * * printf '\r\b\xff\xfe\xc3(' \n# \x80\x01\n", false, false},
      {"comments only, no final line feed", "# just a note", false, false},
      {"a command of 998 bytes", "0 * * * * " + std::string(998, 'x') + "\n", false, false},
  };
  const std::string before = "7 7 * * * /bin/true before\n";
  const User& bob = bed->user("bob");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool refused = kind() == Kind::Debian ? row.refused_by_debian : row.refused_by_cronie;
    // Puts a known text back before each row, so that "unchanged" can be checked after a refusal.
    // Alice goes through the daemon and bob straight to the system crontab; with separate users
    // the two runs cannot overwrite each other's result.
    ASSERT_TRUE(is_installed(bed->save("alice", before)));
    const Outcome direct = bed->run_as(bob, {"/usr/bin/crontab", "-"}, row.text);
    // Checks the table against the installed program before the daemon is judged by it. If the
    // program's verdict differs from the table, the test stops here and the daemon is not blamed
    // for it.
    ASSERT_EQ(direct.status, refused ? 1 : 0) << "the installed system crontab's verdict: " << direct.err;
    J::object a = bed->save("alice", row.text);
    if (refused) {
      EXPECT_TRUE(is_refused(a));
      EXPECT_TRUE(in_own_words(reason(a), direct.err)) << reason(a);
      EXPECT_EQ(reason(a).find("XDG_CACHE_HOME"), std::string::npos) << "cronie's backup notice is no answer";
      EXPECT_EQ(bed->text_of("alice"), before) << "the crontab is unchanged";
    } else {
      EXPECT_TRUE(is_installed(a));
      EXPECT_EQ(bed->text_of("alice"), row.text);
      EXPECT_EQ(bed->text_of("bob"), row.text) << "as the system crontab installs it";
      EXPECT_TRUE(is_crontab(bed->fetch("alice"), row.text)) << "fetched byte for byte";
      struct stat st = stat_of(bed->spool_path("alice"));
      EXPECT_EQ(st.st_uid, bed->uid("alice"));
      EXPECT_EQ(st.st_gid, bed->spool_gid(bed->uid("alice")));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // Removes bob's crontab, if the row installed one; after a refused row he has none and the
    // result of this run does not matter. Alice has a file in both cases, the old text or the new
    // one, so "alice\n" must be the whole listing and a leftover temporary file would show.
    bed->run_as(bob, {"/usr/bin/crontab", "-r"});
    EXPECT_EQ(bed->spool_listing(), "alice\n") << "no temporary file left behind";
  }

  // The empty text removes; with no crontab that is a success too.
  EXPECT_TRUE(is_installed(bed->save("alice", "")));
  EXPECT_FALSE(bed->spool("alice").has_value());
  // The second removal finds no crontab and must still be answered as a success, so a client may
  // send the empty text without asking first whether there is something to remove.
  EXPECT_TRUE(is_installed(bed->save("alice", "")));
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), ""));
  EXPECT_EQ(bed->spool_listing(), "");
}

// A full spool is no refusal of the text: the answer keeps the system
// crontab's words, and the log says the daemon failed.
TEST_P(OtwrapdSave, AFullSpoolIsAFailureInTheProgramsOwnWords) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  const std::string spool = bed->spool_dir();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", bed->spool_dir_mode());
  // The small tmpfs is mounted over the spool directory with that directory's own mode and group.
  // The system crontab then passes the same permission checks as before, and the lack of space is
  // the one thing that stops it.
  const std::string options = "size=4k,mode=" + std::string(mode) + ",gid=" + std::to_string(bed->spool_dir_gid());
  ASSERT_EQ(::mount("tmpfs", spool.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  {
    std::ofstream fill(spool + "/.filler");
    // Writes 64 KiB into a file system of 4 KiB; the write is expected to fail part of the way, so
    // the stream's state is not looked at. The block closes the stream, which flushes it, before
    // the crontab runs. A new file can still be created in a full tmpfs, so the failure comes when
    // the text is written.
    fill << std::string(64 * 1024, 'x');
  }
  // Each program's words for it: cronie's name the file, not the cause.
  const std::string words = kind() == Kind::Debian
                                ? "No space left on device"
                                : "crontab: error while writing new crontab to /var/spool/cron/#tmp.";
  const Outcome direct = bed->run_as(bed->user("bob"), {"/usr/bin/crontab", "-"}, "0 * * * * /bin/true\n");
  EXPECT_EQ(direct.status, 1);
  EXPECT_NE(direct.err.find(words), std::string::npos) << "the installed system crontab said: " << direct.err;
  const J::object a = bed->save("alice", "0 * * * * /bin/true\n");
  // The client gets the same kind of answer as for a bad text. What sets the two cases apart is
  // the log, checked at the end: outcome=failed stands for a run that could not be completed.
  EXPECT_TRUE(is_refused(a));
  EXPECT_NE(reason(a).find(words), std::string::npos) << reason(a);
  EXPECT_EQ(bed->spool_listing(), ".filler\n") << "no temporary file left behind";
  // umount fails with EBUSY while a process still has something open in the file system, so this
  // also shows that the save left nothing running in the spool. The daemon is stopped before its
  // log is read, so that the log is complete.
  ASSERT_EQ(::umount(spool.c_str()), 0);
  EXPECT_EQ(bed->stop(), 0);
  EXPECT_NE(bed->log().find("user=alice function=save outcome=failed"), std::string::npos) << bed->log();
}

TEST_P(OtwrapdSave, ATextOverTheLimitIsRefusedWithoutRunningAnything) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--max-text", "64"});
  // The limit is inclusive: 2 + 61 + 1 = 64 bytes are installed, and the next text, 2 + 62 + 1 =
  // 65 bytes, is refused. Both are plain comment lines, so nothing but the size can be the reason.
  // The JSON around the text does not count, or the first one would be over the limit too.
  const std::string at_limit = "# " + std::string(61, 'a') + "\n";  // 64 bytes, valid
  ASSERT_EQ(at_limit.size(), 64u);
  EXPECT_TRUE(is_installed(bed->save("alice", at_limit)));
  EXPECT_EQ(bed->text_of("alice"), at_limit);
  J::object a = bed->save("alice", "# " + std::string(62, 'b') + "\n");
  EXPECT_TRUE(is_refused(a));
  EXPECT_EQ(bed->text_of("alice"), at_limit);
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), at_limit));
}

// Debian's header and the comment lines its -l skips.
TEST(OtwrapdDebianFetch, SkipsTheHeaderAsTheSystemDoes) {
  SKIP_UNLESS_BED();
  auto bed = started();
  const std::string header(kDebianHeader);
  struct Row {
    const char* name;
    std::string file;
    std::string fetched;
  };
  // The rule behind the rows: of the first three lines, those that begin with '#' are skipped, and
  // the first line that does not ends the skipping. For "#1" to "#5" three lines go and "#4\n#5\n"
  // is left. A line beginning with a blank or an empty line is no comment here, even with a '#'
  // further on.
  const Row rows[] = {
      {"the system's header", header + "0 * * * * a\n", "0 * * * * a\n"},
      {"a fourth comment line stays", header + "# mine\n0 * * * * a\n", "# mine\n0 * * * * a\n"},
      {"no header: the first comment lines go", "# mine\n# too\n0 * * * * a\n", "0 * * * * a\n"},
      {"five comment lines: two stay", "#1\n#2\n#3\n#4\n#5\n", "#4\n#5\n"},
      {"an empty first line ends the skipping", "\n# c\n0 * * * * a\n", "\n# c\n0 * * * * a\n"},
      {"no comment at the top", "0 * * * * a\n# c\n", "0 * * * * a\n# c\n"},
      {"a comment after a blank-led line", " # c\n", " # c\n"},
      {"header only", header, ""},
      {"empty file", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is put into the spool directly and not through a save, so its first lines are
    // exactly those of the row. The system's own -l is asked before the daemon and confirms the
    // expected text.
    bed->put_spool("alice", row.file, bed->uid("alice"));
    EXPECT_EQ(bed->system_list("alice"), row.fetched) << "the installed system crontab's own -l";
    EXPECT_TRUE(is_crontab(bed->fetch("alice"), row.fetched));
  }

  // The raw bytes come back as they are, where the system's -l escapes them.
  const std::string raw = "0 * * * * a\r\n0 * * * * b\b\n# \xff\xfe\xc3\x28 \x01\n";
  bed->put_spool("alice", header + raw, bed->uid("alice"));
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), raw));
  EXPECT_NE(bed->system_list("alice"), raw) << "the system's -l shows them escaped";
}

// cronie writes the text alone and lists the file's bytes as they are: the
// fetch is the file exactly, whatever its first lines look like.
TEST(OtwrapdCronieFetch, IsTheFileExactlyAsTheSystemListsIt) {
  SKIP_UNLESS_BED_OF(Kind::Cronie);
  auto bed = started(Kind::Cronie);
  const std::string header(kDebianHeader);
  // The same kinds of text as in the Debian test with the opposite result: the header and all five
  // comment lines stay in the answer. A fetch that applied Debian's skipping to cronie would lose
  // the user's own comments here.
  const std::string rows[] = {
      header + "0 * * * * a\n",       "# mine\n# too\n0 * * * * a\n",
      "#1\n#2\n#3\n#4\n#5\n",         "0 * * * * a\r\n0 * * * * b\b\n# \xff\xfe\xc3\x28 \x01\n",
      "0 * * * * no final line feed", "",
  };
  for (const std::string& file : rows) {
    SCOPED_TRACE(file);
    bed->put_spool("alice", file, bed->uid("alice"));
    EXPECT_EQ(bed->system_list("alice"), file) << "the installed system crontab's own -l";
    EXPECT_TRUE(is_crontab(bed->fetch("alice"), file));
  }
}

TEST_P(OtwrapdFetch, ASpoolFileThatIsNotTheCallersOwnCountsAsAbsent) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  const std::string text = std::string(bed->header()) + "0 * * * * a\n";
  const std::string path = bed->spool_path("alice");
  const uid_t alice = bed->uid("alice"), bob = bed->uid("bob");
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  // Each row spoils one property of a file that would otherwise be served: its owner, its type or
  // its number of links. The link in the third row leads to a file that is alice's own and in
  // order, so it is the link itself that must be rejected. The lambdas run later, inside the loop,
  // after the cleaning.
  const Row rows[] = {
      {"owned by another user", [&] { bed->put_spool("alice", text, bob); }},
      {"owned by root", [&] { bed->put_spool("alice", text, 0); }},
      {"a symbolic link to her own file",
       [&] {
         bed->put_spool("alice.real", text, alice);
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       }},
      {"two links",
       [&] {
         bed->put_spool("alice", text, alice);
         ASSERT_EQ(::link(path.c_str(), (path + ".second").c_str()), 0);
       }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the three names the rows use. unlink does not remove a directory and rmdir removes
    // nothing else, so both are tried and the one that does not apply is left to fail; otherwise
    // the next row would find its name taken.
    for (const char* f : {"", ".real", ".second"}) {
      ::unlink((path + f).c_str());
      ::rmdir((path + f).c_str());
    }
    row.make();
    // Asked with a time limit because of the FIFO: a plain open for reading waits until a writer
    // comes, and none does. A daemon that opened the file before looking at its type would hang
    // here and the reply would not be closed in time.
    Reply r = bed->exchange(alice, fetch_request(), 5'000);
    ASSERT_TRUE(r.closed) << "answered in time";
    EXPECT_TRUE(is_crontab(record(r), ""));
  }
}

// ---- Who may use it.

TEST_P(OtwrapdDenial, CronAllowAndCronDenyDecideAsTheSystemDoes) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  using File = std::optional<std::string>;
  // An empty optional means that the file does not exist, which is different from an empty file.
  // The table needs both: with cronie no file at all denies, while an empty cron.deny allows.
  const File none;
  // A marker and not a file content: the loop makes a directory under the file's name when it
  // meets this text.
  const std::string dir = "<directory>";
  // The verdicts of each program (cronie denies when neither file exists).
  struct Row {
    const char* name;
    File allow, deny;
    bool denied_by_debian, denied_by_cronie;
  };
  // A name counts only as a whole line with its line feed. So "bob\nalice" does not list alice,
  // which denies her in cron.allow and lets her through in cron.deny; "alice " with a blank does
  // not list her either. When cron.allow exists, cron.deny is not consulted: a user named in both
  // is allowed.
  const Row rows[] = {
      {"neither file", none, none, false, true},
      {"allow lists her", "alice\n", none, false, false},
      {"allow lists her among others", "bob\nalice\ncarol\n", none, false, false},
      {"allow lists only bob", "bob\n", none, true, true},
      {"allow lists her without a final line feed", "bob\nalice", none, true, true},
      {"allow lists her with a trailing space", "alice \n", none, true, true},
      {"allow is empty", "", none, true, true},
      {"allow decides before deny", "alice\n", "alice\n", false, false},
      {"deny lists her", none, "alice\n", true, true},
      {"deny lists her among others", none, "bob\nalice\n", true, true},
      {"deny lists only bob", none, "bob\n", false, false},
      {"deny lists her without a final line feed", none, "alice", false, false},
      {"deny is empty", none, "", false, false},
      {"allow cannot be read as a file", dir, none, true, true},
      {"deny cannot be read as a file: nobody is listed", none, dir, false, false},
  };
  const std::string text = "0 * * * * /bin/true kept\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets the starting state for the row: the row before may have left either name as a file or a
    // directory, and an allowed row has replaced alice's crontab. The text is put straight into
    // the spool because a save could itself be denied.
    bed->remove_etc("cron.allow");
    bed->remove_etc("cron.deny");
    bed->put_spool("alice", std::string(bed->header()) + text, bed->uid("alice"));
    for (auto [name, file] : {std::pair{"cron.allow", row.allow}, std::pair{"cron.deny", row.deny}}) {
      if (file && *file == dir)
        ASSERT_EQ(::mkdir(("/etc/" + std::string(name)).c_str(), 0755), 0);
      else if (file)
        bed->etc(name, *file);
    }
    const bool denied = kind() == Kind::Debian ? row.denied_by_debian : row.denied_by_cronie;
    // (Debian's crontab is not asked about a directory.)
    if (kind() == Kind::Cronie || !(row.allow == dir || row.deny == dir)) {
      // Alice has a crontab in the spool, so -l has something to list and the words "not allowed"
      // on standard error can be taken for the verdict. It is asked before the daemon, so a wrong
      // entry in the table shows up here first.
      const Outcome direct = bed->run_as(bed->user("alice"), {"/usr/bin/crontab", "-l"});
      EXPECT_EQ(direct.err.find("not allowed") != std::string::npos, denied)
          << "the system crontab's own verdict: " << direct.err;
    }
    if (denied) {
      // A denial covers the three things a user can ask for: reading, installing, and removing
      // through the empty text. The check after them makes sure that neither of the saves took
      // effect despite its answer.
      EXPECT_TRUE(is_denied(bed->fetch("alice")));
      EXPECT_TRUE(is_denied(bed->save("alice", "1 1 * * * /bin/true new\n")));
      EXPECT_TRUE(is_denied(bed->save("alice", "")));
      EXPECT_EQ(bed->text_of("alice"), text) << "untouched";
    } else {
      EXPECT_TRUE(is_crontab(bed->fetch("alice"), text));
      EXPECT_TRUE(is_installed(bed->save("alice", "1 1 * * * /bin/true new\n")));
    }
  }

  // A cron.allow of mode 0600 that root can read: Debian's crontab, which
  // reads it as her, cannot (denied, the fetch as well as the install);
  // cronie reads it as root (allowed).
  bed->remove_etc("cron.deny");
  // The name in the file is right, so the mode alone decides. The direct run may say "not allowed"
  // or "Permission denied", and the check accepts both words as the same verdict.
  bed->etc("cron.allow", "alice\n", 0600);
  bed->put_spool("alice", std::string(bed->header()) + text, bed->uid("alice"));
  const Outcome direct = bed->run_as(bed->user("alice"), {"/usr/bin/crontab", "-l"});
  const bool denied = kind() == Kind::Debian;
  EXPECT_EQ(
      direct.err.find("not allowed") != std::string::npos || direct.err.find("Permission denied") != std::string::npos,
      denied)
      << "the system crontab's own verdict: " << direct.err;
  if (denied) {
    EXPECT_TRUE(is_denied(bed->fetch("alice")));
    EXPECT_TRUE(is_denied(bed->save("alice", "1 1 * * * /bin/true new\n")));
    EXPECT_EQ(bed->text_of("alice"), text);
  } else {
    EXPECT_TRUE(is_crontab(bed->fetch("alice"), text));
    EXPECT_TRUE(is_installed(bed->save("alice", "1 1 * * * /bin/true new\n")));
  }
}

// ---- Requests the daemon does not serve.

TEST_P(OtwrapdRequest, MalformedRequestsGetAFailureRecord) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  const std::string fetch = fetch_request();
  const std::string body = fetch.substr(0, fetch.size() - 4);  // without "\nEND"
  // Changes the first occurrence in a fresh copy of the valid fetch request. It also checks that
  // the searched text is there: without that, a change in the request's format would turn a row
  // into a valid request sent unaltered.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = fetch;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Each row departs from a valid request in one respect. In the last two rows the counts are
  // lengths of the replaced text: 3 for "x" with its quotes, 11 for the member "data":null. "A
  // save without data" needs no more than the function's name changed, because the fetch request
  // already carries a null data member.
  const Row rows[] = {
      {"no closing text", body},
      {"closing text without its line feed", body + "END"},
      {"closing text in lower case", body + "\nend"},
      {"nothing at all", ""},
      {"only the closing text", "\nEND"},
      {"wrong version", replaced("\"version\":\"1.0\"", "\"version\":\"2.0\"")},
      {"version as a number", replaced("\"version\":\"1.0\"", "\"version\":1.0")},
      {"an extra member", replaced("{", "{\"user\":\"root\",")},
      {"a member missing", replaced("\"action\":null,", "")},
      {"invalid JSON", replaced("{", "{{")},
      {"a list, not an object", "[]\nEND"},
      {"an unknown function", replaced("\"fetch\"", "\"delete\"")},
      {"an unknown module", replaced("\"Cron\"", "\"Mail\"")},
      {"an unknown namespace", replaced("\"Ostrel\"", "\"Other\"")},
      {"a save without data", replaced("\"fetch\"", "\"save\"")},
      {"a save whose crontab is not a text", save_request("x").replace(save_request("x").find("\"x\""), 3, "42")},
      {"a save whose data is a text",
       replaced("\"fetch\"", "\"save\"")
           .replace(replaced("\"fetch\"", "\"save\"").find("\"data\":null"), 11, "\"data\":\"0 * * * * x\\n\"")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = bed->exchange(bed->uid("alice"), row.bytes, 5'000);
    ASSERT_TRUE(r.closed) << "answered and closed in time";
    EXPECT_TRUE(is_failure(record(r)));
  }
  // Several rows are saves or nearly saves, so a failure record alone would not prove that nothing
  // happened. The fetch that follows shows that the malformed requests did not bring the daemon
  // down.
  EXPECT_FALSE(bed->spool("alice").has_value()) << "nothing was installed";
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), "")) << "and the daemon serves on";
}

TEST_P(OtwrapdRequest, TheCallerIsTheConnectingUid) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  // uid 0 uses the system crontab directly; a uid without a password entry
  // is nobody; the login shell does not matter.
  for (uid_t uid : {uid_t{0}, kNoEntryUid}) {
    SCOPED_TRACE(uid);
    // Both requests are well formed; what fails is the caller. The empty spool checked after the
    // loop shows that the save was not carried out for some other user either.
    EXPECT_TRUE(is_failure(record(bed->exchange(uid, fetch_request()))));
    EXPECT_TRUE(is_failure(record(bed->exchange(uid, save_request("0 * * * * x\n")))));
  }
  EXPECT_EQ(bed->spool_listing(), "");
  // The requests carry no user name. The same fetch bytes sent from carol's uid and from bob's
  // give two different answers, so the crontab is chosen by the connection alone.
  EXPECT_TRUE(is_installed(bed->save("carol", "0 * * * * /bin/true carol\n")));
  EXPECT_TRUE(is_crontab(bed->fetch("carol"), "0 * * * * /bin/true carol\n"));
  EXPECT_EQ(bed->system_list("carol"), "0 * * * * /bin/true carol\n");
  EXPECT_TRUE(is_crontab(bed->fetch("bob"), "")) << "bob sees his own, none";
}

TEST_P(OtwrapdRequest, ServesUnderDebiansNameServiceConfiguration) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  // What /etc/nsswitch.conf says on Debian once systemd (libnss-systemd) is
  // installed: becoming the caller must not depend on a module that a
  // statically linked program cannot load.
  bed->etc("nsswitch.conf",
           "passwd: files systemd\ngroup: files systemd\nshadow: files systemd\n"
           "gshadow: files systemd\nhosts: files dns\n");
  EXPECT_TRUE(is_crontab(bed->fetch("alice"), ""));
  EXPECT_TRUE(is_installed(bed->save("alice", "0 * * * * /bin/true\n")));
  Outcome r = bed->crontab("alice", {"-l"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "0 * * * * /bin/true\n");
}

// ---- History and restore.

TEST_P(OtwrapdHistory, EveryReplacedTextIsKeptAndCanBeRestored) {
  SKIP_UNLESS_KIND();
  auto bed = started({"--history", "3"});
  const std::string v[] = {"# one\n0 1 * * * /bin/true\n", "# two\n0 2 * * * /bin/true\n",
                           "# three\n0 3 * * * /bin/true\n", "# four\n0 4 * * * /bin/true\n",
                           "# five\n0 5 * * * /bin/true\n"};
  // The first save replaces nothing. The second to fifth put versions one to four into the
  // history, and the removal below adds five. With a limit of three, one and two have dropped out
  // by the time the history is listed.
  for (const std::string& t : v) ASSERT_TRUE(is_installed(bed->save("alice", t)));
  ASSERT_TRUE(is_installed(bed->save("alice", "")));  // the removal keeps five
  ASSERT_FALSE(bed->spool("alice").has_value());
  ASSERT_TRUE(is_installed(bed->save("bob", "0 9 * * * /bin/true bob\n")));

  // GENERATION TIME SIZE FIRST-LINE, oldest first; three kept: three, four, five.
  Outcome h = bed->otwrapd({"history", "alice"});
  ASSERT_EQ(h.status, 0) << h.err;
  std::vector<std::string> got = lines(h.out);
  ASSERT_EQ(got.size(), 3u) << h.out;
  std::vector<long> generations;
  for (size_t i = 0; i < got.size(); ++i) {
    // Entry i of the listing is v[i + 2], as the two oldest versions are gone: entry 0 is three,
    // with a size of 8 + 20 = 28 bytes. The time is read as one word, so it must contain no blank;
    // the line ends with the text's first line after a space.
    const std::string& t = v[i + 2];
    std::istringstream f(got[i]);
    long gen = 0;
    std::string time;
    size_t size = 0;
    ASSERT_TRUE(f >> gen >> time >> size) << got[i];
    EXPECT_EQ(size, t.size()) << got[i];
    EXPECT_TRUE(got[i].ends_with(" " + t.substr(0, t.find('\n')))) << got[i];
    generations.push_back(gen);
  }
  // Sorted and without equal neighbours means strictly rising, so a generation number names
  // exactly one text and can be given to restore.
  EXPECT_TRUE(std::is_sorted(generations.begin(), generations.end()) &&
              std::adjacent_find(generations.begin(), generations.end()) == generations.end());
  EXPECT_EQ(lines(bed->otwrapd({"history", "bob"}).out).size(), 0u) << "bob replaced nothing";

  // The state directory is root's alone: directories 0700, files 0600.
  std::vector<std::string> todo = {bed->state_dir()};
  int files = 0;
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    struct stat st = stat_of(dir);
    EXPECT_EQ(st.st_uid, 0u) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    std::istringstream names(Ostrel::Test::listing(dir));
    for (std::string name; std::getline(names, name);) {
      const std::string path = dir + "/" + name;
      struct stat f = stat_of(path);
      if (S_ISDIR(f.st_mode)) {
        todo.push_back(path);
        continue;
      }
      ++files;
      EXPECT_TRUE(S_ISREG(f.st_mode)) << path;
      EXPECT_EQ(f.st_uid, 0u) << path;
      EXPECT_EQ(f.st_mode & 07777, 0600u) << path;
    }
  }
  EXPECT_GE(files, 3) << "the kept generations are files of the state directory";

  // Restore without a running daemon: the newest by default, then one by number.
  EXPECT_EQ(bed->stop(), 0);
  // --history is given again because restore is a run of its own and keeps the replaced text by
  // the same rule. This first restore finds no crontab to replace, so nothing is added and
  // generation three, the oldest, is still there for the next call.
  Outcome r = bed->otwrapd({"--history", "3", "restore", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bed->text_of("alice"), v[4]);
  EXPECT_EQ(bed->system_list("alice"), v[4]);
  // This one replaces version five, which goes into the history again as the newest generation.
  // With a limit of three the oldest has to make room, so the number of generations must not grow.
  r = bed->otwrapd({"--history", "3", "restore", "alice", std::to_string(generations[0])});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bed->text_of("alice"), v[2]);
  struct stat sp = stat_of(bed->spool_path("alice"));
  EXPECT_EQ(sp.st_uid, bed->uid("alice"));
  EXPECT_EQ(sp.st_mode & 07777, 0600u);
  // The text it replaced went into the history: now the newest generation.
  got = lines(bed->otwrapd({"history", "alice"}).out);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().ends_with(" # five")) << got.back();
  EXPECT_LE(got.size(), 3u) << "at most --history generations";

  // No such generation, and the system's refusal: exit 1 and a reason.
  r = bed->otwrapd({"restore", "alice", "999999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  // A restore is subject to the same rules as the user's own save: once cron.deny lists alice it
  // is refused, even though root asks for it.
  bed->etc("cron.deny", "alice\n");
  r = bed->otwrapd({"restore", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(bed->text_of("alice"), v[2]) << "unchanged";
}

// A restore whose system crontab hangs past --timeout is ended as a
// request's run is: in the same words, and what it left in the spool is
// removed; the crontab and the history stay as they were.
TEST_P(OtwrapdHistory, ARestoreThatRunsPastTheTimeoutLeavesNothingInTheSpool) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  bed.start();
  ASSERT_TRUE(is_installed(bed.save("alice", "0 1 * * * /bin/true\n")));
  ASSERT_TRUE(is_installed(bed.save("alice", "0 2 * * * /bin/true\n")));
  ASSERT_EQ(bed.stop(), 0);
  // Two saves leave one text in the history and the other in the spool. The listing is kept as
  // text and compared at the end: a restore that fails has replaced nothing and must add no
  // generation.
  const std::string before = bed.otwrapd({"history", "alice"}).out;
  const std::string stuck = bed.install("stuck_crontab", "stuck-crontab");
  std::vector<std::string> args = {"--timeout", "1", "--crontab", stuck};
  // The kind is named by option because --crontab points at a test program that hangs and not at
  // the system's own. The options come before the restore command.
  for (const std::string& a : bed.kind_option()) args.push_back(a);
  args.insert(args.end(), {"restore", "alice"});
  Outcome r = bed.otwrapd(args);
  EXPECT_EQ(r.status, 1);
  // The line feed at the front of the expected text makes the message a line of its own with other
  // output before it, and ends_with makes it the last one. The notice about the removed file must
  // therefore come earlier.
  EXPECT_TRUE(r.err.ends_with("\notwrapd: the system crontab ran past the timeout of 1 seconds and was killed\n"))
      << r.err;
  EXPECT_NE(r.err.find("removed 1 unfinished crontab file(s) of alice"), std::string::npos) << r.err;
  EXPECT_EQ(bed.spool_listing(), "alice\n") << "the half-written temporary file is removed";
  EXPECT_EQ(bed.text_of("alice"), "0 2 * * * /bin/true\n");
  EXPECT_EQ(bed.otwrapd({"history", "alice"}).out, before);
}

// ---- How it runs.

TEST_P(OtwrapdStart, RefusesUnsafeSettings) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  const std::string crontab = bed.built("crontab");
  // Copies of programs in a root-owned directory.
  const std::string dir = "/usr/local/libexec";
  // Writes a copy and then sets owner and mode explicitly, so the umask does not decide the
  // result. The output stream is a temporary that closes at the end of its statement, so the copy
  // is complete before it is used. The copies differ from an acceptable program just in the owner
  // or mode given here.
  auto copy = [&](const std::string& from, const std::string& name, unsigned mode, uid_t owner) {
    const std::string to = dir + "/" + name;
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    EXPECT_EQ(::chown(to.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(to.c_str(), mode), 0);
    return to;
  };
  const std::string sys = std::string(kSystemCrontab);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* says;  // a word of the one line
  };
  // The copies, links and directories are made while this table is being built, before the first
  // row runs. Where a mode of 0777 is wanted, chmod follows mkdir because the umask would take the
  // write bits away, and the row would then test a directory that is in order.
  const Row rows[] = {
      {"a system crontab owned by a user", {"--crontab", copy(sys, "user-owned", 0755, bed.uid("alice"))}, "root"},
      {"a group-writable system crontab", {"--crontab", copy(sys, "group-writable", 0775, 0)}, "writable"},
      {"a system crontab writable by others", {"--crontab", copy(sys, "other-writable", 0757, 0)}, "writable"},
      {"this project's command under another name", {"--crontab", copy(crontab, "renamed", 0755, 0)}, "project"},
      {"a link to this project's command",
       {"--crontab",
        [&] {
          EXPECT_EQ(::symlink(std::string(kCommand).c_str(), (dir + "/link").c_str()), 0);
          return dir + "/link";
        }()},
       "project"},
      {"a socket directory writable by a user",
       {"--socket",
        [&] {
          ::mkdir("/usr/local/ostrel/open", 0777);
          ::chmod("/usr/local/ostrel/open", 0777);
          return std::string("/usr/local/ostrel/open/otwrapd.sock");
        }()},
       "writable"},
      {"a socket directory owned by a user",
       {"--socket",
        [&] {
          ::mkdir("/usr/local/ostrel/alices", 0755);
          EXPECT_EQ(::chown("/usr/local/ostrel/alices", bed.uid("alice"), 0), 0);
          return std::string("/usr/local/ostrel/alices/otwrapd.sock");
        }()},
       "writable"},
      {"a socket two missing levels down", {"--socket", "/usr/local/ostrel/no/such/otwrapd.sock"}, "such"},
      {"a state directory under one a user may write",
       {"--state-dir",
        [&] {
          const std::string open = bed.work() + "/open";
          ::mkdir(open.c_str(), 0777);
          ::chmod(open.c_str(), 0777);
          return open + "/state";
        }()},
       "writable"},
      {"a state directory under one a user owns",
       {"--state-dir",
        [&] {
          const std::string alices = bed.work() + "/alices";
          ::mkdir(alices.c_str(), 0755);
          EXPECT_EQ(::chown(alices.c_str(), bed.uid("alice"), 0), 0);
          return alices + "/state";
        }()},
       "writable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The time limit matters if a setting is wrongly accepted: the daemon would then start and
    // serve, and the call would not return by itself.
    Outcome r = bed.otwrapd(row.args, 5'000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << "one clear line: " << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
  struct stat st;
  EXPECT_NE(::lstat("/usr/local/ostrel/no", &st), 0) << "only the last missing level is made";

  // A wrong option: named, with the usage, exit 2.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--no-such-option"}, {"--timeout", "soon"}, {"--timeout"}, {"-x"}}) {
    SCOPED_TRACE(args.front());
    Outcome r = bed.otwrapd(args);
    // A mistake in the options gives status 2 and the usage, while the settings above were
    // understood but rejected with status 1. In each of these lists the first word is the option
    // at fault, also for "--timeout soon", so that is the word looked for.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(args.front()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  for (const char* sw : {"--help", "--version"}) {
    Outcome r = bed.otwrapd({sw});
    EXPECT_EQ(r.status, 0) << sw << ": " << r.err;
    EXPECT_NE(r.out, "") << sw;
  }
}

// The history is reached from the state directory opened at start, never
// through its path again: a directory put in its place later (the old one
// renamed away, a link to elsewhere) gets nothing, and a sticky directory
// of root's above it (as /tmp is) does not stop the start.
TEST_P(OtwrapdHistory, GenerationsGoWhereTheStateDirectoryWasOpened) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  // The parent is writable by everyone but belongs to root and is sticky, so other users cannot
  // rename or remove what root has in it. That is what sets it apart from the open directory that
  // RefusesUnsafeSettings expects to be rejected.
  const std::string sticky = bed.work() + "/sticky", state = sticky + "/state", elsewhere = bed.work() + "/elsewhere";
  ASSERT_EQ(::mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  bed.start({"--state-dir", state});
  ASSERT_TRUE(is_installed(bed.save("alice", "0 1 * * * /bin/true\n")));
  ASSERT_TRUE(is_installed(bed.save("alice", "0 2 * * * /bin/true\n")));
  // Waits until the daemon has no child process left, so that no work from the first two saves is
  // still going on when the directory is renamed.
  ASSERT_TRUE(Bed::eventually([&] { return bed.descendants().empty(); }));
  ASSERT_EQ(::rename(state.c_str(), (sticky + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), state.c_str()), 0);
  // Alice already has a directory and bob has none. The two saves cover both cases: adding a
  // generation to an existing directory and making a new one, each after the path has come to lead
  // elsewhere.
  ASSERT_TRUE(is_installed(bed.save("alice", "0 3 * * * /bin/true\n")));
  ASSERT_TRUE(is_installed(bed.save("bob", "0 4 * * * /bin/true\n")));
  EXPECT_EQ(bed.stop(), 0);
  EXPECT_EQ(Ostrel::Test::listing(elsewhere), "") << "nothing written through the path";
  // Alice's first save replaced nothing, the second kept generation 1 and the third, made after
  // the rename, generation 2. Bob has replaced nothing, yet his directory exists. No fetch is made
  // here; its record, .sessions, would lie beside these files.
  EXPECT_EQ(Ostrel::Test::listing(sticky + "/moved/alice"), ".lock\n1\n2\n");
  EXPECT_EQ(Ostrel::Test::listing(sticky + "/moved"), "alice\nbob\n");
}

TEST_P(OtwrapdStart, MakesItsSocketAndStateDirectoryAndRefusesASecondInstance) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  // The socket's directory is missing (only its last level), and so is the
  // state directory.
  ASSERT_EQ(::umount(std::string(kSocketDir).c_str()), 0);
  ASSERT_EQ(::rmdir(std::string(kSocketDir).c_str()), 0);
  // Nothing here makes state-parent, so two levels of this path are missing. For the socket one
  // missing level is the most that is made.
  const std::string state = bed.work() + "/state-parent/otwrapd";
  bed.start({"--state-dir", state});
  struct stat st = stat_of(std::string(kSocketDir));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Connecting to a Unix socket needs write permission on it, hence 0666, and search permission on
  // the directory above, hence 0755. The state directory, in contrast, is closed to everyone but
  // root.
  st = stat_of(std::string(kSocket));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  st = stat_of(state);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(is_crontab(bed.fetch("alice"), ""));
  // The kind it found the system crontab to be, and that kind's spool.
  const std::string found = "system crontab " + std::string(kSystemCrontab) + " (" + bed.kind_option().back() +
                            ", spool " + bed.spool_dir() + ")";
  EXPECT_NE(bed.log().find(found), std::string::npos) << bed.log();

  // Run with a time limit, as a second instance that did start would serve and not return. The
  // fetch afterwards shows that the attempt did not take the socket away from the first.
  Outcome second = bed.otwrapd({"--state-dir", state}, 5'000);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_TRUE(is_crontab(bed.fetch("alice"), "")) << "the first one serves on";

  // Killed hard, it leaves its socket file; the next start removes it.
  EXPECT_EQ(bed.stop(SIGKILL), 128 + SIGKILL);
  // Makes sure that the old socket file is really there before the next start. Binding to a name
  // that exists fails, so the start below succeeds only if the daemon deals with the leftover.
  ASSERT_EQ(::lstat(std::string(kSocket).c_str(), &st), 0);
  bed.start({"--state-dir", state});
  EXPECT_TRUE(is_crontab(bed.fetch("alice"), ""));
  EXPECT_EQ(bed.stop(), 0);
}

TEST_P(OtwrapdStart, FindsTheSystemCrontabBehindALinkToTheCommand) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  // /usr/bin/crontab links to this project's command (installed as
  // vorrel_crontab, the name the command's own search recognises); the relinked system
  // copies 3, 12 and 7 lie beside it, and only 12 can install (3 and 7 lack
  // the set-ID bit the spool needs: setgid crontab for Debian's, setuid root
  // for cronie). The program is read before the overlay hides cronie's.
  std::ifstream in(std::string(kSystemCrontab), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bed.overlay("/usr/bin");
  for (auto [n, mode] : {std::pair{3, 0755u}, std::pair{12, bed.program_mode()}, std::pair{7, 0755u}}) {
    // The numbers tell a numeric comparison from one by text: as text "12" comes before "3" and
    // "7", and 7 would be taken for the last. The copy with 12 is also neither the first nor the
    // last one written, so choosing by age does not find it either.
    const std::string path = "/usr/bin/crontab.relink." + std::to_string(n);
    std::ofstream(path, std::ios::binary) << bytes;
    // The owner is set before the mode because chown on an executable may clear the set-ID bits.
    // In the other order copy 12 could lose the bit it needs to write into the spool.
    ASSERT_EQ(::chown(path.c_str(), 0, bed.program_group()), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The command installed as this program family names its files.
  ASSERT_EQ(::mkdir("/usr/local/ostrel/bin", 0755), 0);
  {
    std::ifstream command(std::string(kCommand), std::ios::binary);
    std::ofstream("/usr/local/ostrel/bin/vorrel_crontab", std::ios::binary) << command.rdbuf();
  }
  ASSERT_EQ(::chmod("/usr/local/ostrel/bin/vorrel_crontab", 0755), 0);
  ASSERT_EQ(::unlink("/usr/bin/crontab"), 0);
  ASSERT_EQ(::symlink("/usr/local/ostrel/bin/vorrel_crontab", "/usr/bin/crontab"), 0);
  bed.start();
  EXPECT_TRUE(is_installed(bed.save("alice", "0 * * * * /bin/true relinked\n")));
  EXPECT_EQ(bed.text_of("alice"), "0 * * * * /bin/true relinked\n");
}

TEST_P(OtwrapdStart, SocketActivationAndReadiness) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  bed.start_activated();
  // The first connection starts the daemon in the activator's place.
  EXPECT_TRUE(is_crontab(bed.fetch("alice"), ""));
  // Polled, because the answer to the first fetch does not say that the readiness message has
  // already been received.
  EXPECT_TRUE(Bed::eventually([&] { return bed.notifications().find("READY=1") != std::string::npos; })) << bed.log();
  char exe[4096] = {};
  // The link is read for the pid the fixture started as the activator. If the daemon ran as a
  // child instead, the name found here would still be the activator's. readlink adds no
  // terminating zero, so the array starts zeroed and one byte is held back.
  EXPECT_GT(::readlink(("/proc/" + std::to_string(bed.pid()) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_TRUE(std::string_view(exe).ends_with("/otwrapd")) << "the activator became the daemon: " << exe;
  EXPECT_TRUE(is_installed(bed.save("alice", "0 * * * * /bin/true activated\n")));
  EXPECT_TRUE(is_crontab(bed.fetch("alice"), "0 * * * * /bin/true activated\n"));
  EXPECT_EQ(bed.stop(SIGTERM), 0);
  EXPECT_NE(bed.notifications().find("STOPPING=1"), std::string::npos) << bed.notifications();
}

// ---- The log.

TEST_P(OtwrapdLog, OneLinePerRequestWithoutCredentialsOrText) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  // The secret values share the marker S3CRET, and so do the crontab texts and the malformed
  // request below. One search through the log then covers the environment, the text of accepted
  // and refused saves, and bytes that could not be parsed.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"REMOTE_PASSWORD", "pw-S3CRET-1"},       {"HTTP_COOKIE", "cookie-S3CRET-2"},
      {"ot_security_token", "token-S3CRET-3"},  {"OTRESELLERSESSION", "session-S3CRET-4"},
      {"OTRESELLERSESSIONKEY", "key-S3CRET-5"}, {"REMOTE_ADDR", "192.0.2.7"}};
  const std::string text = "0 * * * * /bin/echo TEXT-S3CRET-6\n";
  EXPECT_TRUE(is_installed(record(bed->exchange(bed->uid("alice"), save_request(text, env)))));
  EXPECT_TRUE(is_crontab(record(bed->exchange(bed->uid("alice"), fetch_request(env))), text));
  EXPECT_TRUE(is_refused(bed->save("bob", "61 * * * * TEXT-S3CRET-7\n")));
  EXPECT_TRUE(is_failure(record(bed->exchange(bed->uid("alice"), "{\"S3CRET\":8}\nEND"))));
  EXPECT_EQ(bed->stop(), 0);

  const std::string log = bed->log();
  EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
  std::vector<std::string> all = lines(log);
  int requests = 0;
  for (const std::string& l : all) {
    EXPECT_TRUE(l.size() > 3 && l[0] == '<' && l[1] >= '0' && l[1] <= '7' && l[2] == '>') << "journal priority: " << l;
    // Counts the lines that name a user. Four requests must give four: a save, a fetch, a refused
    // save and the malformed one, which names alice as well because the user comes from the
    // connection. A further line naming either of them would break the count.
    if (l.find("alice") != std::string::npos || l.find("bob") != std::string::npos) ++requests;
  }
  EXPECT_EQ(requests, 4) << log;
  for (const char* what : {"4001", "4002", "fetch", "save"}) EXPECT_NE(log.find(what), std::string::npos) << what;
}

// The search moves on by one character, so overlapping matches count separately: "aa" is found
// twice in "aaa". The patterns used below cannot overlap themselves.
int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One uid cannot flood the journal: at most ten lines of refusals a second
// are written for it, the rest are counted in one line a second; another
// user's lines are written all the same.
TEST_P(OtwrapdLog, OneUidsRefusalsAreCountedBeyondItsBudget) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  const auto t0 = std::chrono::steady_clock::now();
  const int tries = 2'000;
  for (int i = 0; i < tries; ++i) {
    // The test process itself connects, with uid 0, and sends nothing. The answer comes from the
    // uid alone; reading it to the end before the next attempt makes sure that this connection was
    // dealt with.
    Ostrel::Util::UniqueFd c = connect_here();  // as root: refused at once
    (void)read_reply(c.get(), 2'000);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(is_crontab(bed->fetch("bob"), ""));
  sleep_ms(1'100);  // the last second is over: its count is said
  EXPECT_EQ(bed->stop(), 0);
  const std::string log = bed->log();
  const int written = count_of(log, "request uid=0 user=- function=- outcome=root");
  // A run of s seconds touches at most floor(s) + 2 one-second periods, since it may begin and end
  // in the middle of one. For 1.5 seconds that is 3 periods and at most 30 lines.
  EXPECT_LE(written, 10 * (static_cast<int>(seconds) + 2)) << "in " << seconds << " s";
  int counted = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("uid=0: ");
    if (at == std::string::npos) continue;
    // "uid=0: " is 7 characters long, so the number starts at at + 7 and ends before " more
    // refused". The colon keeps these lines apart from the single refusals, which have a space
    // after uid=0.
    std::string n = line.substr(at + 7, line.find(" more refused") - at - 7);
    // Commas between the thousands are taken out first: stoi stops at the first character that is
    // no digit and would read "1,990" as 1.
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    counted += std::stoi(n);
  }
  // Lines written and refusals counted must add up to the 2,000 attempts, so the limit shortens
  // the log without losing a refusal. This is why the test waits past the last second before it
  // stops the daemon.
  EXPECT_EQ(written + counted, tries) << log.substr(0, 3000);
  EXPECT_EQ(count_of(log, "user=bob function=fetch outcome=ok"), 1);
}

// A history that cannot be written (its file system full) is said once per
// user, until a generation of that user's is written again.
TEST_P(OtwrapdLog, AHistoryThatCannotBeWrittenIsSaidOncePerUser) {
  SKIP_UNLESS_KIND();
  auto bed = started();
  ASSERT_TRUE(is_installed(bed->save("alice", "0 1 * * * /bin/true\n")));  // her directory exists now
  const std::string dir = bed->state_dir() + "/alice";
  ASSERT_TRUE(Bed::eventually([&] { return bed->descendants().empty(); }));
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k,mode=0700"), 0) << std::strerror(errno);
  {
    std::ofstream fill(dir + "/.filler");
    // Fills the 8 KiB file system mounted over alice's history directory. The mount hides what the
    // directory held, and the daemon's next attempt to keep a generation for her finds no space.
    fill << std::string(64 * 1024, 'x');
  }
  for (int i = 2; i <= 4; ++i)
    ASSERT_TRUE(is_installed(bed->save("alice", "0 " + std::to_string(i) + " * * * /bin/true\n")));
  auto idle = [&] { return Bed::eventually([&] { return bed->descendants().empty(); }); };
  // The file system can be unmounted only when no process uses it, so the children of the last
  // save must have ended first.
  ASSERT_TRUE(idle());
  ASSERT_EQ(::umount(dir.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(is_installed(bed->save("alice", "0 5 * * * /bin/true\n")));  // kept again
  ASSERT_TRUE(idle());
  // Starts a second spell of failures. The save in between wrote a generation into the real
  // directory, which ends the first spell, so the next failure has to be reported again.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k,mode=0700"), 0);
  {
    std::ofstream fill(dir + "/.filler");
    fill << std::string(64 * 1024, 'x');
  }
  ASSERT_TRUE(is_installed(bed->save("alice", "0 6 * * * /bin/true\n")));
  ASSERT_TRUE(is_installed(bed->save("alice", "0 7 * * * /bin/true\n")));
  ASSERT_TRUE(idle());
  ASSERT_EQ(::umount(dir.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(bed->stop(), 0);
  const std::string log = bed->log();
  // Five saves could not keep their text, three in the first spell and two in the second, and two
  // lines are expected. The second count checks that both lines name alice's history and that no
  // other line does.
  EXPECT_EQ(count_of(log, "<3>"), 2) << "once for each spell of failures: " << log;
  EXPECT_EQ(count_of(log, "history of alice"), 2) << log;
}

}  // namespace
