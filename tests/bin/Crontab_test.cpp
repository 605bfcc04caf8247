/*
 * Checks the pure decision functions by calling them on tables of inputs, and the functions with
 * effects by capturing what they write. Command-line arguments become an Operation, and a login
 * shell becomes a yes or no. A parsed daemon answer becomes an Outcome holding a flag and the text
 * for the user. Each table row is traced by its input, so a failure names its row. The hand-over
 * tests replace a forked child with another program, or make the exec fail inside the test
 * process.
 */
#include "bin/Crontab.hpp"
#include "bin/FdStream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>


#include "tests/support/FixtureDir.hpp"

using namespace crontab;

namespace {

TEST(ChooseOperation, FirstRuleThatAppliesWins) {
  using Op = Operation;
  struct Case {
    std::vector<std::string> args;
    Op op;
  };
  // The rows rank -e over -l over -r wherever they stand. A two-character dash argument such as -x
  // or -- is invalid, even after a file name, while -lx, -ll and -e- are longer and count as file
  // names. An empty first argument selects standard input even when a file follows it.
  const Case cases[] = {
      {{"-l", "-e"}, Op::Edit},
      {{"-r", "-l"}, Op::List},
      {{"-x", "-r"}, Op::Remove},
      {{"-u", "alice", "-l"}, Op::List},
      {{"file1", "-x"}, Op::InvalidOption},
      {{"--"}, Op::InvalidOption},
      {{"-x"}, Op::InvalidOption},
      {{"file", "-"}, Op::InstallFromFile},
      {{"-"}, Op::InstallFromStdin},
      {{"-lx"}, Op::InstallFromFile},
      {{"-e-"}, Op::InstallFromFile},
      {{}, Op::InstallFromStdin},
      {{""}, Op::InstallFromStdin},
      {{"", "file"}, Op::InstallFromStdin},
      {{"file1", "file2"}, Op::InstallFromFile},
      {{"-L"}, Op::InvalidOption},
      {{"-ll"}, Op::InstallFromFile},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(_choose_operation(c.args), c.op);
  }
}

TEST(RestrictedShell, ContainsVembrelOrDallowCaseSensitively) {
  struct Case {
    std::optional<std::string> shell;
    bool restricted;
  };
  // The match needs the slash but no end anchor: /x/dallowed/sh contains "/dallow" and is
  // restricted, while the bare word dallow is not. An absent or empty shell is unrestricted.
  const Case cases[] = {
      {"/usr/local/bin/dallow", true}, {"/sbin/vembrel", true}, {"/x/dallowed/sh", true}, {"/bin/bash", false},
      {"/bin/Dallow", false},          {"dallow", false},       {"/bin/vembre", false},   {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(absent)"));
    EXPECT_EQ(_is_restricted_shell(c.shell), c.restricted);
  }
}

// Both parse and as_object throw on a bad fixture, so a mistyped answer fails the test instead of
// passing as an empty object.
boost::json::object record(std::string_view json) { return boost::json::parse(json).as_object(); }

const Run kRun{.program_name = "crontab", .args = {}, .username = "alice", .crontab_text = ""};

TEST(FetchOutcome, DecidesInOrder) {
  const std::string denied =
      "User alice is not allowed to use crontab through crontab; ask the administrator to allow you.";
  struct Case {
    const char* answer;
    bool ok;
    std::string text;
  };
  // Order matters where a row meets two conditions: a false status wins over a crontab, and so
  // does a denial. Truth is loose, so the string "0" is false both as status and as denied. An
  // empty crontab is still a success, and a missing one reports the outer status message, not the
  // inner one.
  const Case cases[] = {
      {R"({"status":0,"statusmsg":"down","data":{"crontab":"x"}})", false,
       "Cannot read your current crontab: the crontab service said: down"},
      {R"({"status":"0","data":{"crontab":"x"}})", false,
       "Cannot read your current crontab: the crontab service said: "},
      {R"({"status":1,"data":"plain words"})", false, "plain words"},
      {R"({"status":1})", false, ""},
      {R"({"status":1,"data":{"denied":1,"crontab":"x"}})", false, denied},
      {R"({"status":1,"data":{"denied":true}})", false, denied},
      {R"({"status":1,"statusmsg":"top","data":{"denied":0,"statusmsg":"inner"}})", false,
       "Unexpected fetch answer: top"},
      {R"({"status":1,"data":{"crontab":""}})", true, ""},
      {R"({"status":true,"data":{"crontab":"* * * * * x\n"}})", true, "* * * * * x\n"},
      {R"({"status":1,"data":{"denied":"0","crontab":"y"}})", true, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Outcome o = _fetch_outcome(kRun, record(c.answer));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.text, c.text);
  }
}

TEST(InstallOutcome, DecidesInOrder) {
  const std::string failed = "Cannot install your new crontab: the crontab service said: ";
  struct Case {
    const char* answer;
    bool ok;
    std::string text;
  };
  // Two statuses must hold: the outer one says that the request worked, the one inside data that
  // the crontab was accepted. Missing or empty data counts as a failed request, and a missing
  // inner status as a refusal. On success the daemon's own "fine" is dropped for the fixed text.
  const Case cases[] = {
      {R"({"status":0,"statusmsg":"gone","data":{"status":1}})", false, failed + "gone"},
      {R"({"status":1,"statusmsg":"no data"})", false, failed + "no data"},
      {R"({"status":1,"statusmsg":"empty data","data":{}})", false, failed + "empty data"},
      {R"({"status":1,"data":{"status":1,"statusmsg":"fine"}})", true, "crontab: installing new crontab"},
      {R"({"status":1,"data":{"status":0,"statusmsg":"bad minute"}})", false, "bad minute"},
      {R"({"status":1,"data":{"statusmsg":"no flag"}})", false, "no flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Outcome o = _install_outcome(kRun, record(c.answer));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.text, c.text);
  }
}

// The daemon's words reach the user with their control bytes escaped; a
// reason keeps its line feeds and tabs, a status message does not. The
// crontab itself is the user's own and is not touched.
TEST(Outcomes, DaemonWordsShowControlBytesEscaped) {
  // A raw string, so these are JSON escapes that the parser turns into real control bytes; the
  // expected form holds a literal backslash instead.
  const std::string esc = R"(\u001b[2J\u001b]0;owned\u0007)";
  const std::string shown = "\\x1b[2J\\x1b]0;owned\\x07";
  struct Case {
    bool install;
    std::string answer;
    std::string text;
  };
  // The same line feed comes out as \x0a in a status message but stays a line break in a reason. A
  // carriage return is escaped even in a reason, so "text\r\n" becomes text\x0d and a line break.
  const Case cases[] = {
      {false, R"({"status":0,"statusmsg":")" + esc + R"(down\nnext\tline"})",
       "Cannot read your current crontab: the crontab service said: " + shown + "down\\x0anext\\x09line"},
      {false, R"({"status":1,"data":")" + esc + R"(no\n\tservice"})", shown + "no\n\tservice"},
      {false, R"({"status":1,"statusmsg":")" + esc + R"(","data":{"x":1}})", "Unexpected fetch answer: " + shown},
      {false, R"({"status":1,"data":{"crontab":")" + esc + R"(\n"}})", "\x1b[2J\x1b]0;owned\x07\n"},
      {true, R"({"status":0,"statusmsg":")" + esc + R"(busy\n"})",
       "Cannot install your new crontab: the crontab service said: " + shown + "busy\\x0a"},
      {true,
       R"({"status":1,"data":{"status":0,"statusmsg":"\"-\":1: bad minute\n\t)" + esc +
           R"(\nerrors in crontab file, can't install.\n"}})",
       "\"-\":1: bad minute\n\t" + shown + "\nerrors in crontab file, can't install.\n"},
      {true, R"({"status":1,"data":"text\r\n"})", "text\\x0d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Outcome o = c.install ? _install_outcome(kRun, record(c.answer)) : _fetch_outcome(kRun, record(c.answer));
    EXPECT_EQ(o.text, c.text);
  }
}

TEST(DisplayCrontab, WritesTheTextExactlyAsFetched) {
  // Qualified because plain Run inside a TEST body finds the member function of testing::Test
  // first.
  crontab::Run run = kRun;
  // The explicit length keeps the bytes after the embedded NUL, which a plain literal would lose.
  run.crontab_text = std::string("a\0b\n\xff no newline", 16);
  StringOutput out;
  EXPECT_EQ(_display_crontab(run, out), 0);
  EXPECT_EQ(out.str(), run.crontab_text);
}

TEST(Usage, EndsWithStatusOne) {
  StringOutput out;
  EXPECT_EQ(_usage(out), 1);
  EXPECT_TRUE(out.str().starts_with("usage: crontab")) << out.str();
}

// The hand-over flushes what was written before the exec: run in a child
// whose standard output is a file, so the stream buffers fully.
TEST(HandOver, FlushesOutputWrittenBeforeTheExec) {
  Ostrel::Test::FixtureDir dir;
  const std::string out_path = dir / "out";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 100 marks a failed setup and 101 a hand-over that came back. The child leaves through
    // _exit, so it does not go on running the parent's tests.
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(100);
    FdOutput out(1);
    out << "written before; ";
    try {
      // A successful exec discards this process's memory, so text still in the buffer of out would
      // be lost without the flush.
      _hand_over("/bin/echo", {"from", "the", "system", "command"}, &out);
    } catch (...) {
    }
    ::_exit(101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Ostrel::Test::read_file(out_path), "written before; from the system command\n");
}

TEST(HandOver, FailureThrowsTheFatalMessageWithErrno) {
  Ostrel::Test::FixtureDir dir;
  // The execute bit gets the file past the permission check, so exec fails on its contents with
  // ENOEXEC rather than EACCES.
  std::string not_a_program = dir.write("crontab", "plain text\n", 0755);
  StringOutput out;
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  try {
    _hand_over(not_a_program, {"-l"}, &out);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(errno, ENOEXEC);
    EXPECT_EQ(std::string(e.what()), "Failed to execute: " + not_a_program + ": Exec format error\n");
  }
}

}  // namespace
