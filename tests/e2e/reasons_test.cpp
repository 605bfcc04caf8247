// Failures say their own reason and end with their own status, end to end in
// the private mount namespace (tests/support/E2E.hpp): a file argument that
// cannot be examined, a temporary file that cannot be created, and editor
// names that are no program.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "tests/support/E2ETest.hpp"

namespace {

namespace E2E = Ostrel::Test::E2E;
using E2E::File;
using E2E::Result;
using E2E::Scenario;

using E2E::harness;

constexpr const char* kRestricted = "/usr/local/bin/dallow";
constexpr unsigned kAlice = 1000;
const std::string kOld = "# old\n";
const std::string kEditor = "/usr/local/bin/e2e-editor";

Scenario restricted(std::vector<std::string> args) {
  Scenario s;
  s.args = std::move(args);
  s.shell = kRestricted;
  s.daemon = E2E::Daemon{{"=" + E2E::fetch_answer(kOld), "=" + E2E::install_answer(true, "installed")}};
  return s;
}

// alice, restricted, with her home directory in /usr/local (fresh per run).
Scenario as_alice(Scenario s) {
  s.uid = kAlice;
  s.passwd =
      "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/usr/local/home/alice:" + std::string(kRestricted) + "\n";
  return s;
}

// A private, empty /var/tmp of this mode for the edit's file.
std::function<void(const std::string&)> private_var_tmp(const char* options) {
  return [options](const std::string&) {
    if (::mount("tmpfs", "/var/tmp", "tmpfs", 0, options) != 0)
      throw std::runtime_error(std::string("mount /var/tmp: ") + std::strerror(errno));
  };
}

// An editor that records its run (the fake system crontab) and leaves the
// file unchanged.
File recording_editor() { return {.path = kEditor, .mode = 0755, .copy_of = harness().tool("fake_system_crontab")}; }

TEST(Reasons, FileArgumentThatCannotBeExaminedSaysWhy) {
  SKIP_UNLESS_E2E();
  const std::string long_name(300, 'n');
  Scenario too_long = restricted({long_name});
  Scenario not_dir = restricted({"plain/cron"});
  not_dir.files = {{.path = "plain", .content = "x\n"}};
  Scenario locked = as_alice(restricted({"locked/cron"}));
  locked.files = {{.path = "locked", .mode = 0700, .directory = true}, {.path = "locked/cron", .content = "x\n"}};
  struct Case {
    const char* name;
    Scenario scenario;
    std::string out;
  };
  const Case cases[] = {
      {"ENAMETOOLONG", too_long, "crontab: failed to read \"" + long_name + "\": File name too long.\n"},
      {"ENOTDIR", not_dir, "crontab: failed to read \"plain/cron\": Not a directory.\n"},
      {"EACCES", locked, "crontab: failed to read \"locked/cron\": Permission denied.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = harness().run(c.scenario);
    ASSERT_EQ(r.harness_error, "") << r.daemon_err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.requests.size(), 1u) << "nothing was installed";
  }
}

// Neither /var/tmp nor ~/tmp lets alice create a file: the fatal-error rule
// with the status of that failure, EACCES.
TEST(Reasons, TemporaryFileRefusedEndsWithThatFailuresErrno) {
  SKIP_UNLESS_E2E();
  Scenario s = as_alice(restricted({"-e"}));
  s.env = {"VISUAL=e2e-editor"};
  s.files = {recording_editor(), {.path = "/usr/local/home/alice/tmp", .mode = 0755, .directory = true}};
  s.setup = private_var_tmp("mode=755");  // root's: alice may not write there
  Result r = harness().run(s);
  ASSERT_EQ(r.harness_error, "") << r.daemon_err;
  EXPECT_EQ(r.status, EACCES) << r.out << r.err;
  EXPECT_NE(r.err.find("/usr/local/home/alice/tmp/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_FALSE(r.handed_over.has_value()) << "the editor ran";
  EXPECT_EQ(r.requests.size(), 1u);
}

// A candidate that is a directory is passed over like a file that is not
// executable, and the next candidate is the editor.
TEST(Reasons, EditorNameThatIsADirectoryIsSkipped) {
  SKIP_UNLESS_E2E();
  for (const char* visual : {".", ".."}) {
    SCOPED_TRACE(visual);
    Scenario s = restricted({"-e"});
    s.env = {std::string("VISUAL=") + visual, "EDITOR=e2e-editor"};
    s.files = {recording_editor()};
    s.setup = private_var_tmp("mode=1777");
    Result r = harness().run(s);
    ASSERT_EQ(r.harness_error, "") << r.daemon_err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.handed_over.has_value()) << r.out;
    EXPECT_EQ(r.handed_over->at(0), kEditor);
    EXPECT_TRUE(r.out.ends_with("crontab: no changes\n")) << r.out;
    EXPECT_NE(r.err.find("/usr/bin/" + std::string(visual) + " exists but is not executable"), std::string::npos)
        << r.err;
  }
}

// A name with a "/" is passed over before any lookup, even where joined to
// a search directory it would name a program (here /usr/local/bin's).
TEST(Reasons, EditorNameWithASlashIsPassedOver) {
  SKIP_UNLESS_E2E();
  const std::string second = "/usr/local/bin/e2e-second";
  for (const char* visual : {"../local/bin/e2e-editor", "../../usr/local/bin/e2e-editor", "./e2e-editor"}) {
    SCOPED_TRACE(visual);
    Scenario s = restricted({"-e"});
    s.env = {std::string("VISUAL=") + visual, "EDITOR=e2e-second"};
    s.files = {recording_editor(), {.path = second, .mode = 0755, .copy_of = harness().tool("fake_system_crontab")}};
    s.setup = private_var_tmp("mode=1777");
    Result r = harness().run(s);
    ASSERT_EQ(r.harness_error, "") << r.daemon_err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(r.handed_over.has_value()) << r.out;
    EXPECT_EQ(r.handed_over->at(0), second);
    EXPECT_EQ(r.err, "system crontab says hello on stderr\n") << "passed over without a warning";
  }

  // Nothing else to try: no editor, nothing run.
  Scenario alone = restricted({"-e"});
  alone.env = {"VISUAL=../local/bin/e2e-editor"};
  alone.files = {recording_editor()};
  alone.setup = private_var_tmp("mode=1777");
  Result r = harness().run(alone);
  ASSERT_EQ(r.harness_error, "") << r.daemon_err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "crontab: no editor found; set VISUAL or EDITOR to the bare name of your editor.\n");
  EXPECT_FALSE(r.handed_over.has_value()) << "the editor ran";
}

}  // namespace
