// What a run of the system crontab means: which text it replaced, whether
// it was cut short, and the answer it gives; and each step's deadline.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "otwrapd/Deadlines.hpp"
#include "otwrapd/Run.hpp"

namespace {

using namespace otwrapd;
using Kind = InstallOutcome::Kind;
using opt = std::optional<std::string>;

// The text kept is the one from before the run, and only when there was one and the text after
// differs from it. A missing after counts as different, so a removal keeps "a\n".
TEST(OtwrapdRun, WhichTextARunReplaced) {
  struct Case {
    opt before, after, kept;
  } cases[] = {
      {"a\n", "b\n", "a\n"},                // installed over
      {"a\n", std::nullopt, "a\n"},         // removed
      {"a\n", "a\n", std::nullopt},         // refused, or the same text again
      {std::nullopt, "b\n", std::nullopt},  // there was none
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "b\n", ""},  // an empty crontab is a text too
  };
  for (const Case& c : cases) EXPECT_EQ(replaced_text(c.before, c.after), c.kept);
}

// When the system crontab ran to its end, the outer status is 1 and its own verdict sits in data,
// so a refusal is 1 outside and 0 inside. A run that was cut short or never began has outer status
// 0, error 1 and no data.
TEST(OtwrapdRun, TheAnswerOfEachOutcome) {
  struct Case {
    // The last number reads as a wait status: 256 is an exit with code 1, while a bare SIGKILL or
    // SIGTERM is a death by that signal, repeated in the answer as exit_code 9 or 15.
    RunResult run;
    bool stopped;
    Outcome outcome;
    std::string answer;
  } cases[] = {
      {{InstallOutcome{Kind::Installed, "", 0}, ""},
       false,
       Outcome::Installed,
       R"({"status":1,"statusmsg":"the crontab of alice was installed","data":{"status":1,"statusmsg":"the crontab of alice was installed"}})"},
      {{InstallOutcome{Kind::Refused, "\"-\":0: bad minute", 256}, ""},
       false,
       Outcome::Refused,
       R"({"status":1,"statusmsg":"the crontab was not installed","data":{"status":0,"statusmsg":"\"-\":0: bad minute"}})"},
      {{InstallOutcome{Kind::Failed, "crontab: error while writing new crontab to /var/spool/cron/#tmp.h.XXXX12", 256},
        ""},
       false,
       Outcome::Failed,
       R"({"status":1,"statusmsg":"the crontab was not installed","data":{"status":0,"statusmsg":"crontab: error while writing new crontab to /var/spool/cron/#tmp.h.XXXX12"}})"},
      {{InstallOutcome{Kind::TimedOut, "", SIGKILL}, ""},
       true,
       Outcome::Timeout,
       R"({"status":0,"error":1,"statusmsg":"the system crontab ran past the timeout of 10 seconds and was killed","exit_code":9})"},
      {{InstallOutcome{Kind::Killed, "", SIGTERM}, ""},
       true,
       Outcome::Killed,
       R"({"status":0,"error":1,"statusmsg":"the system crontab was killed by signal 15","exit_code":15})"},
      {{std::nullopt, "execve(/usr/bin/crontab): No such file or directory"},
       true,
       Outcome::Failed,
       R"({"status":0,"error":1,"statusmsg":"execve(/usr/bin/crontab): No such file or directory"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(stopped(c.run), c.stopped);
    const RunAnswer a = answer_of(c.run, "alice", 10);
    EXPECT_EQ(a.outcome, c.outcome);
    // Compared as serialized text, so the order of the keys counts as well as their values.
    EXPECT_EQ(boost::json::serialize(a.record), c.answer);
  }
}

TEST(OtwrapdDeadlines, EachStepHasTheTimeoutAndTheMonitorAGraceMore) {
  const Deadlines d = Deadlines::from(10);
  // A fixed time point, not the clock's now, lets the limits below be compared exactly.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (Step s : {Step::Read, Step::Lock, Step::Run, Step::Answer}) {
    EXPECT_EQ(d.worker_limit(s), std::chrono::seconds(10));
    // The monitor's limit is 10 + 1 = 11 seconds after t0, so the worker's own limit of 10 comes
    // first.
    EXPECT_EQ(d.monitor_limit(s, t0), t0 + std::chrono::seconds(11));
  }
  // Exit gets the grace second alone, without the timeout.
  EXPECT_EQ(d.monitor_limit(Step::Exit, t0), t0 + std::chrono::seconds(1));
}

}  // namespace
