// The built crontab program with hostile standard streams, end to end in the
// private mount namespace (tests/support/E2E.hpp): every road with each of
// descriptors 0, 1 and 2 closed by the caller, and standard output that
// fails every write (/dev/full, a closed descriptor).
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/E2ETest.hpp"
#include "tests/support/FixtureDir.hpp"

namespace {

namespace E2E = Ostrel::Test::E2E;
using E2E::Result;
using E2E::Scenario;

using E2E::harness;

constexpr const char* kRestricted = "/usr/local/bin/dallow";
const std::string kOld = "# old\n*/5 * * * * /bin/old-job\n";
const std::string kNew = "0 * * * * /bin/new-job\n";
const std::string kInstalled = "crontab: installing new crontab\n";
const std::string kFetchFailed = "Cannot read your current crontab: the crontab service said: ";
const std::string kWriteError = "crontab: write error on standard output: ";
// A failure answer: the client warns on standard error, then the command
// shows the fetch message.
const std::string kFailureAnswer = R"({"status":0,"error":1,"statusmsg":"resting"})";
const std::string kEditor = "/usr/local/bin/e2e-editor";

std::string fetch() { return "=" + E2E::fetch_answer(kOld); }
std::string accepted() { return "=" + E2E::install_answer(true, "installed"); }

// A fresh, empty /var/tmp for the edit's file; what it holds afterwards
// comes back in Result::inspected.
void private_var_tmp(Scenario& s) {
  s.setup = [](const std::string&) {
    if (::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
      throw std::runtime_error(std::string("mount /var/tmp: ") + std::strerror(errno));
  };
  s.inspect = [](const std::string&) { return Ostrel::Test::listing("/var/tmp"); };
}

enum class Road { HandOver, List, FromStdin, FromFile, Edit, FailureAnswer };

const char* name_of(Road road) {
  switch (road) {
    case Road::HandOver: return "hand-over";
    case Road::List: return "-l";
    case Road::FromStdin: return "install from standard input";
    case Road::FromFile: return "install from a file";
    case Road::Edit: return "-e";
    case Road::FailureAnswer: return "failure answer with its warning";
  }
  return "?";
}

Scenario scenario(Road road) {
  Scenario s;
  s.shell = kRestricted;
  s.daemon = E2E::Daemon{{fetch(), accepted()}};
  switch (road) {
    case Road::HandOver:
      s.shell = "/bin/bash";
      s.args = {"-l"};
      break;
    case Road::List: s.args = {"-l"}; break;
    case Road::FromStdin: s.stdin_text = kNew; break;
    case Road::FromFile:
      s.args = {"new"};
      s.files = {{.path = "new", .content = kNew}};
      break;
    case Road::Edit:
      // The recording stand-in leaves the file alone: no change, no install.
      s.args = {"-e"};
      s.env = {"VISUAL=e2e-editor"};
      s.files = {{.path = kEditor, .mode = 0755, .copy_of = harness().tool("fake_system_crontab")}};
      private_var_tmp(s);
      break;
    case Road::FailureAnswer:
      s.args = {"-l"};
      s.daemon = E2E::Daemon{{"=" + kFailureAnswer}};
      break;
  }
  return s;
}

// What the road writes on standard output when all descriptors are open.
std::string usual_output(Road road) {
  switch (road) {
    case Road::HandOver: return "system crontab ran with 1 arguments\n";
    case Road::List: return kOld;
    case Road::FromStdin:
    case Road::FromFile: return kInstalled;
    case Road::Edit: return "system crontab ran with 1 arguments\ncrontab: no changes\n";
    case Road::FailureAnswer: return kFetchFailed + "resting\n";
  }
  return "";
}

TEST(StandardDescriptors, EveryRoadWithEachOfTheThreeClosed) {
  SKIP_UNLESS_E2E();
  const std::string no_input = "No input on stdin.\nusage: ";
  for (Road road : {Road::HandOver, Road::List, Road::FromStdin, Road::FromFile, Road::Edit, Road::FailureAnswer}) {
    for (int closed = 0; closed <= 2; ++closed) {
      SCOPED_TRACE(std::string(name_of(road)) + ", descriptor " + std::to_string(closed) + " closed");
      Scenario s = scenario(road);
      s.stdin_closed = closed == 0;
      s.stdout_closed = closed == 1;
      s.stderr_closed = closed == 2;
      if (closed == 0) s.stdin_text.reset();
      Result r = harness().run(s);
      ASSERT_EQ(r.harness_error, "") << r.daemon_err;

      // Standard input closed: the install reads an empty /dev/null, the
      // other roads do not read it.
      const bool no_stdin_text = closed == 0 && road == Road::FromStdin;
      int status = road == Road::FailureAnswer || no_stdin_text ? 1 : 0;
      if (closed == 1 && road != Road::HandOver) {
        // What the run wrote went nowhere: said on standard error, status 1.
        status = 1;
        EXPECT_NE(r.err.find(kWriteError + "Bad file descriptor\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kWriteError), r.err.rfind(kWriteError)) << "said once: " << r.err;
      }
      EXPECT_EQ(r.status, status) << "stdout: " << r.out << "\nstderr: " << r.err;
      if (closed != 1) {
        if (no_stdin_text) {
          EXPECT_TRUE(r.out.starts_with(no_input)) << r.out;
        } else {
          EXPECT_EQ(r.out, usual_output(road));
        }
      }
      if (closed == 2) {
        EXPECT_EQ(r.err, "");
      }
      if (road == Road::FailureAnswer && closed == 0) {
        EXPECT_NE(r.err.find("otwrapd says: resting"), std::string::npos) << r.err;
      }

      // Nothing went to the daemon but the requests of the road.
      const std::size_t requests = road == Road::HandOver                              ? 0
                                   : road == Road::FromFile || road == Road::FromStdin ? (no_stdin_text ? 1 : 2)
                                                                                       : 1;
      ASSERT_EQ(r.requests.size(), requests);
      if (requests == 2) {
        boost::json::object rec = E2E::request_record(r.requests[1]);
        EXPECT_EQ(std::string_view(rec.at("data").as_object().at("crontab").as_string()), kNew);
      }

      // A child of the command finds all three open, the closed one on
      // /dev/null for reading only, the others as the caller left them.
      if (road == Road::HandOver || road == Road::Edit) {
        std::string fds = "rww";
        fds[static_cast<std::size_t>(closed)] = 'r';
        EXPECT_EQ(r.handed_over_fds, fds);
      }
      if (road == Road::Edit) {
        EXPECT_EQ(r.inspected, "") << "the edit's file is left in /var/tmp";
      }
    }
  }
}

TEST(StandardOutput, WriteErrorsEndWithStatusOneAndTheReason) {
  SKIP_UNLESS_E2E();
  struct Case {
    const char* name;
    Road road;
    bool closed;  // else /dev/full
    std::string reason;
  };
  const Case cases[] = {
      {"-l > /dev/full", Road::List, false, "No space left on device"},
      {"-l >&-", Road::List, true, "Bad file descriptor"},
      {"install message > /dev/full", Road::FromFile, false, "No space left on device"},
      {"failure message > /dev/full", Road::FailureAnswer, false, "No space left on device"},
      {"edit messages > /dev/full", Road::Edit, false, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = scenario(c.road);
    if (c.closed)
      s.stdout_closed = true;
    else
      s.stdout_path = "/dev/full";
    Result r = harness().run(s);
    ASSERT_EQ(r.harness_error, "") << r.daemon_err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(kWriteError + c.reason + "\n")) << r.err;
    if (c.road == Road::FromFile) {
      EXPECT_EQ(r.requests.size(), 2u) << "the install itself happened";
    }
  }

  // A large listing that the disk takes only in part is no success either.
  Scenario big = scenario(Road::List);
  big.daemon = E2E::Daemon{{"=" + E2E::fetch_answer(std::string(100000, '#') + "\n")}};
  big.stdout_path = "/dev/full";
  Result r = harness().run(big);
  ASSERT_EQ(r.harness_error, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kWriteError + "No space left on device\n");
}

}  // namespace
