// The built crontab program end to end, in a private mount namespace with a
// fixture password file, the scripted daemon at the real socket path and a
// fake system crontab (tests/support/E2E.hpp). One table row per case.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Ostrel/Version.hpp"
#include "tests/support/E2ETest.hpp"

namespace {

namespace E2E = Ostrel::Test::E2E;
using E2E::File;
using E2E::Result;
using E2E::Scenario;
using E2E::SystemCrontab;

using E2E::harness;

// Contains "/dallow", so a caller with this shell is served through the daemon. The ordinary shell
// below sends the caller to the system crontab instead.
constexpr const char* kRestricted = "/usr/local/bin/dallow";
constexpr const char* kOrdinary = "/bin/bash";
const std::string kFetchFailed = "Cannot read your current crontab: the crontab service said: ";
const std::string kOld = "# old\n*/5 * * * * /bin/old-job\n";

// The leading = marks the rest as the answer text itself, as opposed to script words such as stall
// or deaf that the stuck-daemon rows use.
std::string answer(const std::string& json) { return "=" + json; }
std::string fetch(std::string_view crontab = kOld) { return answer(E2E::fetch_answer(crontab)); }
std::string accepted() { return answer(E2E::install_answer(true, "installed")); }
std::string refused(std::string_view why) { return answer(E2E::install_answer(false, why)); }

// What a row expects; unset fields are not checked.
struct Expect {
  // The one field that is compared in every row, so a row that leaves it out expects success.
  int status = 0;
  std::optional<std::string> out{};                       // exact standard output
  std::optional<std::string> out_prefix{};                // standard output starts with this
  std::optional<std::string> err{};                       // exact standard error
  std::optional<std::vector<std::string>> handed_over{};  // argv of the system crontab; {} = it must not run
  // Zero is a real expectation, that the daemon was not asked, so the unchecked state needs a
  // negative value.
  int requests = -1;                                      // number of daemon requests
  std::optional<std::string> sent{};                      // data.crontab of the last request (a "save")
};

struct Row {
  const char* name;
  Scenario scenario;
  Expect expect;
};

// Needed as a named vector: writing {} for handed_over would leave the optional unset and skip the
// check, while an optional holding this empty vector demands that nothing ran.
const std::vector<std::string> kNotRun = {};

// Runs one scenario and compares only what the row sets. An ASSERT failure returns from this
// function alone, so the calling loop still goes on to the remaining rows.
void check(const Row& row) {
  SCOPED_TRACE(row.name);
  Result r = harness().run(row.scenario);
  // Comes first because the other results mean nothing if the harness itself failed.
  ASSERT_EQ(r.harness_error, "") << "daemon stderr: " << r.daemon_err;
  const Expect& e = row.expect;
  EXPECT_EQ(r.status, e.status) << "stdout: " << r.out << "\nstderr: " << r.err;
  if (e.out) {
    EXPECT_EQ(r.out, *e.out);
  }
  if (e.out_prefix) {
    EXPECT_TRUE(r.out.starts_with(*e.out_prefix)) << r.out;
  }
  if (e.err) {
    EXPECT_EQ(r.err, *e.err);
  }
  if (e.handed_over) {
    if (e.handed_over->empty()) {
      EXPECT_FALSE(r.handed_over.has_value()) << "the system crontab ran";
    } else {
      // Must stop here on failure, since the next line dereferences the optional.
      ASSERT_TRUE(r.handed_over.has_value()) << "the system crontab did not run; stdout: " << r.out;
      EXPECT_EQ(*r.handed_over, *e.handed_over);
    }
  }
  if (e.requests >= 0) {
    EXPECT_EQ(static_cast<int>(r.requests.size()), e.requests);
  }
  if (e.sent) {
    ASSERT_FALSE(r.requests.empty());
    // The request object is kept in a local because the view taken from it below points into its
    // storage.
    boost::json::object req = E2E::request_record(r.requests.back());
    // Makes sure that the last request is an install; after a run that only fetched, the text
    // below would be looked up in the wrong request.
    EXPECT_EQ(req.at("function").as_string(), "save");
    std::string_view sent = req.at("data").as_object().at("crontab").as_string();
    EXPECT_EQ(sent, *e.sent);
  }
}

// Builds a caller on the daemon road. The answers are used in request order, first for the fetch
// and then for the install, so the default pair serves a full install and a listing uses just the
// first. No user is set here, and the denial texts show that such a run is root's.
Scenario restricted(std::vector<std::string> args, std::vector<std::string> answers = {fetch(), accepted()}) {
  Scenario s;
  s.args = std::move(args);
  s.shell = kRestricted;
  s.daemon = E2E::Daemon{std::move(answers)};
  return s;
}

// Takes and returns the scenario by value so that calls can be nested around restricted(). An
// empty text is not the same as leaving this call out: the empty-input and /dev/null rows of the
// install test cover the two separately.
Scenario with_stdin(Scenario s, std::string text) {
  s.stdin_text = std::move(text);
  return s;
}

// Replaces the file list instead of adding to it, so files from an inner call would be lost; pass
// them together.
Scenario with_files(Scenario s, std::vector<File> files) {
  s.files = std::move(files);
  return s;
}

const std::string kUsageStart = "usage: ";
const std::string kInstalled = "crontab: installing new crontab\n";

TEST(CommandDispatch, EveryArgumentRule) {
  SKIP_UNLESS_E2E();
  // The edit: an editor fixture that records that it ran and leaves the file
  // unchanged, so the edit ends with no change and no install request.
  Scenario edit = restricted({"-l", "-e"});
  edit.env = {"EDITOR=e2e-editor"};
  // The fake system crontab doubles as the editor because it records the arguments it was started
  // with. For this scenario handed_over therefore describes the editor, not a hand-over.
  edit.files = {{.path = "/usr/local/bin/e2e-editor", .mode = 0755, .copy_of = harness().tool("fake_system_crontab")}};
  const File file1{.path = "file1", .content = "1 1 1 1 1 file1\n"};
  const File file2{.path = "file2", .content = "2 2 2 2 2 file2\n"};
  // One request means that only the fetch took place, two that an install followed. The fetch
  // comes before the arguments are judged, so even the invalid "file1 -x" costs one request. Its
  // message names the first argument, file1, although -x is what makes the line invalid. Removal
  // is an install of the empty text. In the row with an empty first argument, file1 exists and
  // could be read, so the text sent shows that standard input was chosen.
  const Row rows[] = {
      {"-l -e edits", edit, {.status = 0, .requests = 1}},
      {"-r -l lists", restricted({"-r", "-l"}), {.status = 0, .out = kOld, .requests = 1}},
      {"-x -r removes", restricted({"-x", "-r"}), {.status = 0, .out = kInstalled, .requests = 2, .sent = ""}},
      {"-u alice -l lists", restricted({"-u", "alice", "-l"}), {.status = 0, .out = kOld, .requests = 1}},
      {"file1 -x names file1",
       restricted({"file1", "-x"}),
       {.status = 1, .out_prefix = "invalid option: file1\n" + kUsageStart, .requests = 1}},
      {"-- is invalid", restricted({"--"}), {.status = 1, .out_prefix = "invalid option: --\n" + kUsageStart}},
      {"-x is invalid", restricted({"-x"}), {.status = 1, .out_prefix = "invalid option: -x\n" + kUsageStart}},
      {"a lone - reads stdin",
       with_stdin(restricted({"-"}), "0 0 * * * from-stdin\n"),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = "0 0 * * * from-stdin\n"}},
      {"-lx is a file name",
       with_files(restricted({"-lx"}), {{.path = "-lx", .content = "5 5 5 5 5 lx\n"}}),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = "5 5 5 5 5 lx\n"}},
      {"no argument reads stdin",
       with_stdin(restricted({}), "1 2 3 4 5 none\n"),
       {.status = 0, .out = kInstalled, .sent = "1 2 3 4 5 none\n"}},
      {"empty first argument reads stdin",
       with_stdin(with_files(restricted({"", "file1"}), {file1}), "stdin wins\n"),
       {.status = 0, .out = kInstalled, .sent = "stdin wins\n"}},
      {"file1 file2 installs file1",
       with_files(restricted({"file1", "file2"}), {file1, file2}),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = "1 1 1 1 1 file1\n"}},
  };
  for (const Row& row : rows) check(row);

  // The edit row again, for what only it shows: the editor ran on a file.
  Result r = harness().run(edit);
  ASSERT_TRUE(r.handed_over.has_value()) << r.out;
  // The editor's own path and the one file it was asked to edit.
  ASSERT_EQ(r.handed_over->size(), 2u);
  EXPECT_EQ(r.handed_over->at(0), "/usr/local/bin/e2e-editor");
}

TEST(CommandShell, RestrictedShellsTakeTheDaemonRoad) {
  SKIP_UNLESS_E2E();
  auto with_shell = [](std::string shell) {
    Scenario s = restricted({"-l"});
    s.shell = std::move(shell);
    return s;
  };
  // The path becomes the first argument, and the user's own arguments follow unchanged.
  const std::vector<std::string> handed = {"/usr/bin/crontab", "-l"};
  // No slash is needed after the match: /opt/dallow-2/sh contains "/dallow" and stays on the
  // daemon road. The rows that are handed over also expect zero requests, so the shell is judged
  // before the daemon is contacted.
  const Row rows[] = {
      {"/usr/local/bin/dallow", with_shell("/usr/local/bin/dallow"), {.out = kOld, .handed_over = kNotRun}},
      {"/sbin/vembrel", with_shell("/sbin/vembrel"), {.out = kOld, .handed_over = kNotRun}},
      {"unanchored: /opt/dallow-2/sh", with_shell("/opt/dallow-2/sh"), {.out = kOld, .handed_over = kNotRun}},
      {"/bin/bash is handed over", with_shell("/bin/bash"), {.handed_over = handed, .requests = 0}},
      {"case-sensitive: /bin/Dallow", with_shell("/bin/Dallow"), {.handed_over = handed, .requests = 0}},
      {"no slash: dallow", with_shell("dallow"), {.handed_over = handed, .requests = 0}},
  };
  for (const Row& row : rows) check(row);
}

TEST(CommandShell, NoPasswordEntryIsNotRestricted) {
  SKIP_UNLESS_E2E();
  Scenario handed = restricted({"-l"});
  // Lists only the daemon account, so the caller is not found and there is no shell to match.
  handed.passwd = "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
  Scenario no_system = handed;
  no_system.system_crontab = SystemCrontab::Absent;
  // A denial is scripted because its text includes the user name. With no entry the name is empty,
  // which leaves the two spaces in "User  is not allowed".
  no_system.daemon = E2E::Daemon{{answer(R"({"status":1,"data":{"denied":1}})")}};
  const Row rows[] = {
      {"handed over", handed, {.handed_over = std::vector<std::string>{"/usr/bin/crontab", "-l"}, .requests = 0}},
      {"no system crontab: daemon road with an empty name",
       no_system,
       {.status = 1,
        .out = "User  is not allowed to use crontab through crontab; ask the administrator to allow you.\n"}},
  };
  for (const Row& row : rows) check(row);
}

// Builds a caller who is normally handed over. The single fetch answer is there for the rows where
// no system crontab can be run and -l falls back to the daemon.
Scenario ordinary(std::vector<std::string> args) {
  Scenario s;
  s.args = std::move(args);
  s.shell = kOrdinary;
  s.daemon = E2E::Daemon{{fetch()}};
  return s;
}

// /usr/bin/crontab links to this program installed as vorrel_crontab; the
// relinked system copies 3, 12 and 7 lie beside it.
Scenario relinked(unsigned mode_of_12) {
  Scenario s = ordinary({"-l"});
  // The usual fake must be gone, because the files below put a link at the same path. Handing over
  // to that link would start this program again, so a numbered copy has to be chosen.
  s.system_crontab = SystemCrontab::Absent;
  s.program = "/usr/bin/crontab";
  const std::string fake = harness().tool("fake_system_crontab");
  // The order 3, 12, 7 puts the wanted copy neither first nor last, and comparing the suffixes as
  // text would pick 7 over 12. Only a numeric comparison gives 12.
  s.files = {
      {.path = "/usr/local/ostrel/bin/vorrel_crontab", .mode = 0755, .copy_of = harness().tool("crontab")},
      {.path = "/usr/bin/crontab", .link_to = "/usr/local/ostrel/bin/vorrel_crontab"},
      {.path = "/usr/bin/crontab.relink.3", .mode = 0755, .copy_of = fake},
      {.path = "/usr/bin/crontab.relink.12", .mode = mode_of_12, .copy_of = fake},
      {.path = "/usr/bin/crontab.relink.7", .mode = 0755, .copy_of = fake},
  };
  return s;
}

TEST(CommandHandOver, ArgumentsEnvironmentStatusAndOutputComeThrough) {
  SKIP_UNLESS_E2E();
  Scenario with_status = ordinary({"-l"});
  // Read by the fake, which then exits with 3; the row shows that this status becomes the
  // command's own.
  with_status.env = {"OSTREL_FAKE_CRONTAB_EXIT=3"};
  Scenario garbage = ordinary({"-l"});
  garbage.system_crontab = SystemCrontab::Absent;
  // Executable but without a program format, so the file is accepted as the system crontab and the
  // failure comes only from exec.
  garbage.files = {{.path = "/usr/bin/crontab", .content = "not a program\n", .mode = 0755}};
  Scenario none = ordinary({"-l"});
  none.system_crontab = SystemCrontab::Absent;
  const std::string hello = "system crontab says hello on stderr\n";
  // Some rows guard a boundary. The empty argument and "two words" must arrive as single
  // arguments, without splitting or dropping. A self-check switch counts only in first place, so
  // after -l it is passed on. When copy 12 is not executable, the executable 7 is not tried and
  // the daemon is asked instead. A failed exec does not fall back: the exit status is the errno
  // value and no request is sent.
  const Row rows[] = {
      {"arguments unchanged",
       ordinary({"-l", "-u", "alice", "", "two words", "-x"}),
       {.out = "system crontab ran with 6 arguments\n",
        .err = hello,
        .handed_over = std::vector<std::string>{"/usr/bin/crontab", "-l", "-u", "alice", "", "two words", "-x"},
        .requests = 0}},
      {"no arguments gives only the path",
       ordinary({}),
       {.out = "system crontab ran with 0 arguments\n", .handed_over = std::vector<std::string>{"/usr/bin/crontab"}}},
      {"the system command's status", with_status, {.status = 3, .err = hello}},
      {"self-check switch as second argument",
       ordinary({"-l", "--bincheck"}),
       {.handed_over = std::vector<std::string>{"/usr/bin/crontab", "-l", "--bincheck"}}},
      {"relinked copies 3, 12, 7 run the 12",
       relinked(0755),
       {.handed_over = std::vector<std::string>{"/usr/bin/crontab.relink.12", "-l"}, .requests = 0}},
      {"a non-executable 12 gives the daemon road",
       relinked(0644),
       {.out = kOld, .handed_over = kNotRun, .requests = 1}},
      {"no system crontab gives the daemon road", none, {.out = kOld, .handed_over = kNotRun, .requests = 1}},
      {"exec failure is fatal with errno",
       garbage,
       {.status = ENOEXEC,
        .out = "",
        .err = "Failed to execute: /usr/bin/crontab: Exec format error\n",
        .requests = 0}},
  };
  for (const Row& row : rows) check(row);

  // The environment reaches the system command unchanged.
  Scenario env = ordinary({"-l"});
  // A value containing = and an empty value are the two forms that splitting and rebuilding the
  // environment would be likely to damage.
  env.env = {"VISUAL=vi", "ODD=a=b", "EMPTY="};
  Result r = harness().run(env);
  ASSERT_EQ(r.harness_error, "");
  std::vector<std::string> want = {"PATH=/usr/bin:/bin", "VISUAL=vi", "ODD=a=b", "EMPTY="};
  for (const std::string& v : want)
    EXPECT_NE(std::find(r.handed_over_env.begin(), r.handed_over_env.end(), v), r.handed_over_env.end()) << v;
  // The lookups above show that nothing is missing; the count shows that nothing was added.
  EXPECT_EQ(r.handed_over_env.size(), 5u);  // the four and the fake's record variable
}

TEST(CommandFetch, DaemonDownEndsEveryCommandLineWithTheFetchMessage) {
  SKIP_UNLESS_E2E();
  // The list mixes valid commands with the invalid -x and a file1 that was not created. They end
  // alike because the fetch comes first, so its failure hides any complaint about the arguments.
  // --basemem2 shows that a self-check switch must match in full.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-l"}, {"-r"}, {"-e"}, {"-x"}, {"file1"}, {}, {"-"}, {"--basemem2"}}) {
    Scenario s = with_stdin(restricted(args), "1 1 1 1 1 x\n");
    // Without a daemon there is no listener at the socket path, so the request cannot be
    // delivered.
    s.daemon.reset();
    std::string name = "args:";
    for (auto& a : args) name += " " + a;
    SCOPED_TRACE(name);
    Result r = harness().run(s);
    ASSERT_EQ(r.harness_error, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(kFetchFailed)) << r.out;
    // The first line feed must also be the last character. If there were none, find would return
    // npos, which cannot equal the last index of a non-empty text.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_FALSE(r.handed_over.has_value());
  }
}

TEST(CommandFetch, Outcomes) {
  SKIP_UNLESS_E2E();
  const std::string denied =
      "User root is not allowed to use crontab through crontab; ask the administrator to allow you.\n";
  Scenario named = restricted({"-l"}, {answer(R"({"status":1,"data":{"denied":1}})")});
  // The denial text quotes the name the program was started under, so changing it here must change
  // the message.
  named.argv0 = "/usr/local/bin/crontab";
  // The length is given because the text contains a NUL byte. The \xff and \xfe bytes are not
  // valid UTF-8, so any re-encoding on the way to standard output would show.
  const std::string odd("a\0b\xff\xfe tail without newline", 27);
  // The rows follow the order of decision: request status, plain-text data, denial, then the
  // crontab. A denial wins even when a crontab comes with it, and that crontab is not printed. An
  // empty crontab is a success that prints nothing, not even a line feed.
  const Row rows[] = {
      {"status false",
       restricted({"-l"}, {answer(R"({"status":0,"statusmsg":"the service is resting"})")}),
       {.status = 1, .out = kFetchFailed + "the service is resting\n"}},
      {"data is a plain text",
       restricted({"-l"}, {answer(R"({"status":1,"data":"no crontab service for you"})")}),
       {.status = 1, .out = "no crontab service for you\n"}},
      {"denied", restricted({"-l"}, {answer(R"({"status":1,"data":{"denied":1}})")}), {.status = 1, .out = denied}},
      {"denied with a crontab",
       restricted({"-l"}, {answer(R"({"status":1,"data":{"denied":1,"crontab":"x\n"}})")}),
       {.status = 1, .out = denied}},
      {"denied names the invocation",
       named,
       {.status = 1,
        .out = "User root is not allowed to use crontab through /usr/local/bin/crontab; ask the administrator "
               "to allow you.\n"}},
      {"no crontab key",
       restricted({"-l"}, {answer(R"({"status":1,"statusmsg":"top","data":{"statusmsg":"inner"}})")}),
       {.status = 1, .out = "Unexpected fetch answer: top\n"}},
      {"empty crontab lists nothing", restricted({"-l"}, {fetch("")}), {.status = 0, .out = ""}},
      {"listed byte for byte", restricted({"-l"}, {fetch(odd)}), {.status = 0, .out = odd}},
  };
  for (const Row& row : rows) check(row);
}

TEST(CommandInstall, FromFileAndStandardInput) {
  SKIP_UNLESS_E2E();
  const std::string usage_after = kUsageStart;
  // Local input errors are found after the fetch and before any install, hence one request. A
  // dangling link is reported as a missing file. The directory row compares the whole output, so
  // no usage text may follow a read error, while a missing or empty input does print it. A refusal
  // still has a sent text, because the daemon saw the crontab and declined it; the output is then
  // its words alone.
  const Row rows[] = {
      {"missing file",
       restricted({"nofile"}),
       {.status = 1, .out_prefix = "\"nofile\" does not exist.\n" + usage_after, .requests = 1}},
      {"dangling link",
       with_files(restricted({"dangling"}), {{.path = "dangling", .link_to = "/nowhere/at/all"}}),
       {.status = 1, .out_prefix = "\"dangling\" does not exist.\n" + usage_after, .requests = 1}},
      {"directory",
       with_files(restricted({"adir"}), {{.path = "adir", .directory = true}}),
       {.status = 1, .out = "crontab: failed to read \"adir\": Is a directory.\n", .requests = 1}},
      {"empty file, no request",
       with_files(restricted({"empty"}), {{.path = "empty"}}),
       {.status = 1, .out_prefix = "crontab: file \"empty\" is empty.\n" + usage_after, .requests = 1}},
      {"empty standard input",
       with_stdin(restricted({}), ""),
       {.status = 1, .out_prefix = "No input on stdin.\n" + usage_after, .requests = 1}},
      {"standard input at /dev/null",
       restricted({"-"}),
       {.status = 1, .out_prefix = "No input on stdin.\n" + usage_after, .requests = 1}},
      {"accepted from a file",
       with_files(restricted({"new"}), {{.path = "new", .content = "0 * * * * job\n"}}),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = "0 * * * * job\n"}},
      {"accepted from standard input",
       with_stdin(restricted({}), "0 * * * * job\n"),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = "0 * * * * job\n"}},
      {"refused from a file: status 1, the daemon's words",
       with_files(restricted({"new"}, {fetch(), refused("bad minute on line 1")}), {{.path = "new", .content = "x\n"}}),
       {.status = 1, .out = "bad minute on line 1\n", .sent = "x\n"}},
      {"refused from standard input",
       with_stdin(restricted({}, {fetch(), refused("no, thanks")}), "x\n"),
       {.status = 1, .out = "no, thanks\n", .sent = "x\n"}},
      {"refused removal",
       restricted({"-r"}, {fetch(), refused("cannot remove now")}),
       {.status = 1, .out = "cannot remove now\n", .sent = ""}},
      {"install request fails",
       with_stdin(restricted({}, {fetch(), answer(R"({"status":0,"statusmsg":"busy"})")}), "x\n"),
       {.status = 1, .out = "Cannot install your new crontab: the crontab service said: busy\n"}},
      {"removal sends the empty text", restricted({"-r"}), {.status = 0, .out = kInstalled, .requests = 2, .sent = ""}},
  };
  for (const Row& row : rows) check(row);
}

TEST(CommandInstall, TextReachesTheDaemonByteForByte) {
  SKIP_UNLESS_E2E();
  // Collects bytes that text handling tends to change: a NUL, invalid UTF-8 (\xc3 followed by a
  // parenthesis), a carriage return, blank lines and a missing final line feed. The explicit
  // length carries the text past the NUL.
  const std::string odd("0 * * * * a\0b\n\xff\xfe\xc3(\r\n\n\n# no final line feed", 38);
  const Row rows[] = {
      {"from a file",
       with_files(restricted({"odd"}), {{.path = "odd", .content = odd}}),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = odd}},
      {"from standard input",
       with_stdin(restricted({"-"}), odd),
       {.status = 0, .out = kInstalled, .requests = 2, .sent = odd}},
  };
  for (const Row& row : rows) check(row);

  // The fixed request values, in both requests.
  Result r = harness().run(with_stdin(restricted({}), "x\n"));
  ASSERT_EQ(r.harness_error, "");
  ASSERT_EQ(r.requests.size(), 2u);
  // In the order the requests must arrive, since the loop pairs each name with the request of the
  // same index.
  const char* functions[] = {"fetch", "save"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(functions[i]);
    boost::json::object req = E2E::request_record(r.requests[i]);
    EXPECT_EQ(req.at("version").as_string(), "1.0");
    EXPECT_EQ(req.at("namespace").as_string(), "Ostrel");
    EXPECT_EQ(req.at("module").as_string(), "Cron");
    EXPECT_EQ(req.at("function").as_string(), functions[i]);
    // The key must be present with a null value; at() throws if it is left out altogether.
    EXPECT_TRUE(req.at("action").is_null());
    EXPECT_TRUE(req.at("env").is_object());
  }
  EXPECT_TRUE(E2E::request_record(r.requests[0]).at("data").is_null());
  // Comparing the serialized form also shows that crontab is the only key in data.
  EXPECT_EQ(boost::json::serialize(E2E::request_record(r.requests[1]).at("data")), R"({"crontab":"x\n"})");
}

// The daemon's words with terminal escapes: shown escaped on standard
// output, a refusal's lines and tabs kept; the log line on standard error
// is still one line with nothing raw in it.
TEST(CommandMessages, DaemonTextIsShownEscaped) {
  SKIP_UNLESS_E2E();
  // Raw JSON escapes, which become real terminal control bytes once the program parses the answer.
  const std::string esc = R"(\u001b[2J\u001b]0;owned\u0007)";
  const std::string shown = "\\x1b[2J\\x1b]0;owned\\x07";
  // In the fetch row the line feed before "2026" becomes \x0a, so the rest of the message cannot
  // pass for a line of its own. In the refusal row the breaks and the tab stay and only the escape
  // byte is rewritten. That output ends in two line feeds, one from the reason itself and one
  // added when it is printed.
  const Row rows[] = {
      {"status message of a failed fetch",
       restricted({"-l"}, {answer(R"({"status":0,"error":1,"statusmsg":")" + esc + R"(down\n2026 [warn] forged"})")}),
       {.status = 1, .out = kFetchFailed + shown + "down\\x0a2026 [warn] forged\n"}},
      {"refusal reason over two lines",
       with_stdin(restricted({}, {fetch(), refused("\"-\":1: bad minute\n\t\x1b[31mred\nerrors in crontab file\n")}),
                  "x\n"),
       {.status = 1, .out = "\"-\":1: bad minute\n\t\\x1b[31mred\nerrors in crontab file\n\n"}},
  };
  for (const Row& row : rows) check(row);

  // Run once more because a row can only compare standard error in full, while here parts of the
  // log line are checked.
  Result r = harness().run(rows[0].scenario);
  ASSERT_EQ(r.harness_error, "");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // The line feed inside the daemon's message must have been escaped, or a second line would be
  // counted.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one log line: " << r.err;
  EXPECT_NE(r.err.find("otwrapd says: " + shown + "down\\x0a2026 [warn] forged"), std::string::npos) << r.err;
}

// A stuck daemon ends the run with the usual failure message and status 1
// once nothing has moved for the inactivity deadline. The program is the
// command built with that deadline cut to 250 ms through the client's test
// seam (tests/tools/crontab_short_deadline.cpp); the shipped one waits 30 s.
TEST(CommandStuckDaemon, EndsWithTheFailureMessageAndStatusOne) {
  SKIP_UNLESS_E2E();
  const std::string program = harness().tool("crontab_short_deadline");
  // Stops with a clear message when the helper program has not been built, rather than letting
  // each row fail in a less obvious way.
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not built";
  // Deliberately unfinished: each row appends the function name and a full stop, which also shows
  // whether the fetch or the save got stuck.
  const std::string timed_out = "otwrapd did not answer in time (no progress for 250 ms) to the request Ostrel/Cron/";
  // Nobody accepts on the socket; with full, its backlog is taken too. The
  // descriptors stay open in the namespace's process until the run is over.
  auto silent_listener = [](bool full) {
    // Captures full by value because the returned function runs long after silent_listener has
    // returned.
    return [full](const std::string&) {
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address was zeroed above, so the bytes after the copied path terminate it.
      std::memcpy(addr.sun_path, E2E::kSocketPath.data(), E2E::kSocketPath.size());
      // On Linux a Unix socket with backlog 0 still queues one connection. Without full, the
      // program's connect succeeds and its request then goes unanswered.
      if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 0) != 0)
        throw std::runtime_error("cannot listen on the socket path");
      // Takes that one queue place, so the program has to wait in connect itself and the deadline
      // must cover that step too.
      if (full && ::connect(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&addr),
                            sizeof addr) != 0)
        throw std::runtime_error("cannot fill the backlog");
    };
  };
  // Two MiB plus 17 bytes is 2097169, deliberately not a multiple of the 65536 used in the trickle
  // row, so the answer ends in a partial piece.
  const std::string big((2 << 20) + 17, 'c');
  // The rows block the exchange at different steps: connecting, sending, waiting for the answer
  // and waiting for its end. A complete answer is not enough while the connection stays open. The
  // 8 MiB install text is far larger than a socket buffer, so a peer that does not read makes the
  // sending stall. A byte at a time still times out, while the large answer in bigger pieces must
  // arrive whole.
  std::vector<Row> rows = {
      {"never answers", restricted({"-l"}, {"stall"}), {.status = 1, .out = kFetchFailed + timed_out + "fetch.\n"}},
      {"trickles a byte at a time",
       restricted({"-l"}, {"trickle:1:20:" + fetch()}),
       {.status = 1, .out = kFetchFailed + timed_out + "fetch.\n"}},
      {"answers and never closes",
       restricted({"-l"}, {"hold:" + fetch()}),
       {.status = 1, .out = kFetchFailed + timed_out + "fetch.\n"}},
      {"never reads the install request",
       with_stdin(restricted({}, {fetch(), "deaf"}), std::string(8 << 20, 'x')),
       {.status = 1, .out = "Cannot install your new crontab: the crontab service said: " + timed_out + "save.\n"}},
      {"a listener that never accepts",
       restricted({"-l"}),
       {.status = 1, .out = kFetchFailed + timed_out + "fetch.\n"}},
      {"a listener with a full backlog",
       restricted({"-l"}),
       {.status = 1, .out = kFetchFailed + timed_out + "fetch.\n"}},
      {"a large answer that keeps arriving is never cut",
       with_files(restricted({"-l"}, {"trickle:65536:50:@/usr/local/ostrel/answer"}),
                  {{.path = "/usr/local/ostrel/answer", .content = E2E::fetch_answer(big)}}),
       {.status = 0, .out = big}},
  };
  // The two listener rows are found by position, so adding or moving a row above them means
  // changing these indexes. The scripted daemon is removed because the setup function binds the
  // same socket path.
  rows[4].scenario.daemon.reset();
  rows[4].scenario.setup = silent_listener(false);
  rows[5].scenario.daemon.reset();
  rows[5].scenario.setup = silent_listener(true);
  for (Row& row : rows) {
    // Set here for the whole table, since restricted() leaves the normal program in place.
    row.scenario.program = program;
    check(row);
  }
}

TEST(CommandFatal, AnswerThatIsNotJsonEndsByTheFatalErrorRule) {
  SKIP_UNLESS_E2E();
  // The first scenario breaks the fetch answer. The second lets the fetch succeed and cuts the
  // install answer short, so both parsing steps are reached.
  for (Scenario s :
       {restricted({"-l"}, {"=this is not JSON"}), with_stdin(restricted({}, {fetch(), "={\"status\":"}), "x\n")}) {
    SCOPED_TRACE(s.daemon->answers.back());
    Result r = harness().run(s);
    ASSERT_EQ(r.harness_error, "");
    EXPECT_NE(r.status, 0);
    // The exact status is left open; it only has to differ from success and from the status 1 of
    // failures that are reported to the user on standard output.
    EXPECT_NE(r.status, 1) << "a handled failure, not the fatal-error rule";
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandSelfCheck, SwitchesAsFirstArgumentEndBeforeAnyLookup) {
  SKIP_UNLESS_E2E();
  // An empty password file, nobody listening, and a system crontab that
  // would record a hand-over: a switch must need none of them.
  auto bare = [](std::vector<std::string> args, std::optional<std::string> version) {
    Scenario s;
    s.args = std::move(args);
    s.passwd = "";
    s.shadow = "";
    if (version) s.files = {{.path = "/usr/local/ostrel/VERSION", .content = *version}};
    return s;
  };
  // The self-check tells its two failures apart by status: 255 for a version that differs, ENOENT
  // for a missing file. In both, the version found goes to standard output and FAILED to standard
  // error. Several rows add -l after the switch to show that the first argument alone decides and
  // the listing does not start.
  const Row rows[] = {
      {"bincheck, matching version",
       bare({"--bincheck"}, "5.042\n"),
       {.status = 0, .out = "bincheck ok\n", .err = "", .handed_over = kNotRun}},
      {"bincheck, other version",
       bare({"--bincheck", "-l"}, "5.036\n"),
       {.status = 255, .out = "found version 5.036\n", .err = "FAILED\n", .handed_over = kNotRun}},
      {"bincheck, no version file",
       bare({"--bincheck"}, std::nullopt),
       {.status = ENOENT, .out = "found version none\n", .err = "FAILED\n", .handed_over = kNotRun}},
      {"version, on either road",
       bare({"--version", "-l"}, std::nullopt),
       {.status = 0,
        .out = "crontab (ostrel-crontab) " + std::string(Ostrel::Version::NUMBER) + "\n",
        .err = "",
        .handed_over = kNotRun}},
      {"basemem",
       bare({"--basemem", "-l"}, std::nullopt),
       {.status = 0, .out_prefix = "resident set (kB): ", .err = "", .handed_over = kNotRun}},
  };
  for (const Row& row : rows) check(row);

  Result r = harness().run(bare({"--basemem"}, std::nullopt));
  const std::string_view prefix = "resident set (kB): ";
  // Guards the subtraction below: with both the prefix and the line feed present, the length
  // cannot wrap below zero.
  ASSERT_TRUE(r.out.starts_with(prefix) && r.out.ends_with("\n")) << r.out;
  // Cuts off the prefix and the final line feed, so "resident set (kB): 1234" leaves 1234.
  const std::string digits = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  // Memory use differs from run to run, so only the form is checked. The test for emptiness is
  // needed because an empty text has no non-digit either.
  EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << r.out;

  // As a second argument a switch is an ordinary argument.
  check({"second argument on the daemon road", restricted({"-l", "--basemem"}), {.status = 0, .out = kOld}});
}

}  // namespace
