/*
 * Checks the text built for a failed daemon request from a raw wait status and the three names of
 * the call, for normal exits as well as death by signal.
 */
#include "Ostrel/VovirBin/Utils/Exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace Exit = Ostrel::VovirBin::Utils::Exit;

TEST(ExitMsg, NamesTheRequestThenHowItEnded) {
  struct Case {
    // An exit code sits in the second byte of a wait status, so 3 << 8 reads as exit 3, while a
    // bare 9 means death by signal 9.
    int status;
    Exit::Call call;
    std::string text;
  };
  const Case cases[] = {
      {3 << 8, {"Ostrel", "Cron", "fetch"}, "Daemon request Ostrel/Cron/fetch failed: exited with status 3"},
      {SIGKILL, {"Ostrel", "Cron", "save"}, "Daemon request Ostrel/Cron/save failed: killed by signal 9 (SIGKILL)"},
      // A missing module leaves two separators side by side.
      {1 << 8, {"Ostrel", "", "fetch"}, "Daemon request Ostrel//fetch failed: exited with status 1"},
      {1 << 8, {}, "Daemon request // failed: exited with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Exit::exit_msg(c.status, c.call), c.text);
  }
}
