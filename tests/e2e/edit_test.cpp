// End-to-end tests of "crontab -e": the built command runs in the harness's
// private mount namespace (tests/support/E2E.hpp) with scripted editors
// (tests/tools/fake_editor) in /usr/local/bin and the scripted daemon. Each
// case brings its own /var/tmp and home directory, so that it can check that
// the edit's temporary file is gone from both afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/E2ETest.hpp"
#include "tests/support/FixtureDir.hpp"

namespace {

namespace E2E = Ostrel::Test::E2E;
using Ostrel::Test::listing;
using namespace std::string_literals;

constexpr std::string_view QUESTION = "Do you want to retry the same edit? ";
constexpr std::string_view REMINDER = "Enter Y or N\n";
constexpr std::string_view NO_CHANGES = "crontab: no changes\n";
constexpr std::string_view REFUSAL = "bad minute on line 1";

using E2E::harness;

// Why these tests cannot run here, or nothing.
std::optional<std::string> cannot_run() {
  if (auto why = harness().skip_reason()) return why;
  if (::access(harness().tool("fake_editor").c_str(), X_OK) != 0) return std::string("fake_editor is not built");
  return std::nullopt;
}

#define SKIP_UNLESS_RUNNABLE() \
  if (auto why = cannot_run()) GTEST_SKIP() << *why

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


void mount_or_throw(const char* source, const char* target, const char* type, unsigned long flags, const char* data) {
  if (::mount(source, target, type, flags, data) != 0)
    throw std::runtime_error(std::string("mount ") + target + ": " + std::strerror(errno));
}

// What /var/tmp is during a run.
enum class VarTmp {
  Fixture,   // a fresh directory, mode 1777
  ReadOnly,  // the same, mounted read-only
  Missing,   // an empty tmpfs over /var: no /var/tmp at all
  Tiny,      // a tmpfs of 8 KiB
};

// One run's world: a host directory holding the home directory, /var/tmp,
// the editors' control directories and the texts they write. A fresh one
// per case, so that no case sees another's files.
class EditBed {
 public:
  EditBed()
      : home_(dir_.mkdir("home")),
        home_tmp_(dir_.mkdir("home/tmp", 0700)),
        var_tmp_(dir_.mkdir("vartmp", 01777)),
        texts_(dir_.mkdir("texts")) {
    ::chmod(var_tmp_.c_str(), 01777);
    ::chmod(home_tmp_.c_str(), 0700);
  }

  VarTmp var_tmp = VarTmp::Fixture;
  bool stdin_closed = false;         // descriptor 0 closed instead of stdin_text
  bool stdin_silent = false;         // a pipe that never brings a byte instead
  std::vector<int> ignored_signals;  // ignored by the caller
  const std::string& home_tmp() const { return home_tmp_; }

  // A scripted editor called name in /usr/local/bin; run N does steps[N-1].
  void editor(const std::string& name, const std::vector<std::string>& steps) {
    std::string ctl = dir_.mkdir("ctl-" + name);
    std::string script;
    for (const std::string& s : steps) script += s + "\n";
    dir_.write("ctl-" + name + "/steps", script);
    E2E::File program;
    program.path = "/usr/local/bin/" + name;
    program.mode = 0755;
    program.copy_of = harness().tool("fake_editor");
    E2E::File control;
    control.path = "/usr/local/bin/" + name + ".d";
    control.link_to = ctl;
    files_.push_back(program);
    files_.push_back(control);
    ctl_[name] = ctl;
  }

  // An executable file in /usr/local/bin that is no program at all.
  void broken_editor(const std::string& name) {
    E2E::File program;
    program.path = "/usr/local/bin/" + name;
    program.mode = 0755;
    program.content = "not a program\n";
    files_.push_back(program);
  }

  // A file of bytes for the "write" and "rename" steps.
  std::string text(const std::string& name, std::string_view bytes) { return dir_.write("texts/" + name, bytes); }

  // The editor's log lines, one per run.
  std::vector<std::string> runs(const std::string& name) const {
    std::vector<std::string> lines;
    std::string path = ctl_.at(name) + "/log";
    if (!exists(path)) return lines;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The word after key in a log line ("path", "argc", "ignored", ...).
  static std::string logged(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    for (std::string word; in >> word;)
      if (word == key && in >> word) return word;
    return "";
  }
  // What the file held when run n of the editor started.
  std::string seen(const std::string& name, int n) const { return slurp(ctl_.at(name) + "/in-" + std::to_string(n)); }

  // Runs "crontab -e" with the daemon answering the fetch with fetched and
  // the installs with install_answers in order. r.inspected is what /var/tmp
  // holds afterwards.
  E2E::Result edit(std::string_view fetched, const std::vector<std::string>& install_answers,
                   std::optional<std::string> stdin_text = std::nullopt, std::vector<std::string> env = {"VISUAL=ed"}) {
    std::vector<std::string> forms;
    for (const std::string& a : install_answers) forms.push_back("=" + a);
    return edit_with_forms(fetched, forms, std::move(stdin_text), std::move(env));
  }

  // The same with the daemon's answer forms to the installs given as they
  // are (tests/support/ScriptedDaemon.hpp).
  E2E::Result edit_with_forms(std::string_view fetched, const std::vector<std::string>& install_forms,
                              std::optional<std::string> stdin_text = std::nullopt,
                              std::vector<std::string> env = {"VISUAL=ed"}) {
    E2E::Daemon daemon;
    daemon.answers.push_back("=" + E2E::fetch_answer(fetched));
    daemon.answers.insert(daemon.answers.end(), install_forms.begin(), install_forms.end());
    E2E::Scenario s;
    s.args = {"-e"};
    s.passwd = "root:x:0:0:root:" + home_ + ":/usr/local/bin/dallow\n";
    s.daemon = daemon;
    s.stdin_text = std::move(stdin_text);
    s.stdin_closed = stdin_closed;
    s.stdin_silent = stdin_silent;
    s.ignored_signals = ignored_signals;
    s.files = files_;
    s.env = {"HOME=" + home_};
    s.env.insert(s.env.end(), env.begin(), env.end());
    const std::string fixture = var_tmp_;
    const VarTmp mode = var_tmp;
    s.setup = [fixture, mode](const std::string&) {
      switch (mode) {
        case VarTmp::Fixture:
        case VarTmp::ReadOnly:
          mount_or_throw(fixture.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr);
          if (mode == VarTmp::ReadOnly)
            mount_or_throw(nullptr, "/var/tmp", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
          break;
        case VarTmp::Missing: mount_or_throw("tmpfs", "/var", "tmpfs", 0, "mode=755"); break;
        case VarTmp::Tiny: mount_or_throw("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777,size=8k"); break;
      }
    };
    s.inspect = [](const std::string&) { return listing("/var/tmp"); };
    E2E::Result r = harness().run(s);
    EXPECT_EQ(r.harness_error, "") << r.daemon_err;
    return r;
  }

  // The texts of the install requests (every request after the fetch).
  static std::vector<std::string> installs(const E2E::Result& r) {
    std::vector<std::string> texts;
    EXPECT_FALSE(r.requests.empty()) << "no fetch request";
    for (std::size_t i = 0; i < r.requests.size(); ++i) {
      boost::json::object rec = E2E::request_record(r.requests[i]);
      const boost::json::value* function = rec.if_contains("function");
      std::string name = function && function->is_string() ? std::string(function->as_string()) : "?";
      if (i == 0) {
        EXPECT_EQ(name, "fetch");
        continue;
      }
      EXPECT_EQ(name, "save");
      const boost::json::value* data = rec.if_contains("data");
      const boost::json::value* text = data && data->is_object() ? data->as_object().if_contains("crontab") : nullptr;
      texts.push_back(text && text->is_string() ? std::string(std::string_view(text->as_string()))
                                                : "<no data.crontab>");
    }
    return texts;
  }

  // A clean end: nothing of the edit left in either temporary directory,
  // and (with the ordinary /var/tmp) nothing on standard error.
  void expect_no_leftovers(const E2E::Result& r) const {
    if (var_tmp == VarTmp::Fixture) {
      EXPECT_EQ(r.err, "") << "nothing on standard error when all goes to plan";
    }
    EXPECT_EQ(r.inspected, "") << "left in /var/tmp";
    if (exists(home_tmp_)) {
      EXPECT_EQ(listing(home_tmp_), "") << "left in the home temporary directory";
    }
  }

 private:
  Ostrel::Test::FixtureDir dir_;
  std::string home_, home_tmp_, var_tmp_, texts_;
  std::vector<E2E::File> files_;
  std::map<std::string, std::string> ctl_;
};

const std::string ACCEPTED = E2E::install_answer(true, "");
const std::string REFUSED = E2E::install_answer(false, REFUSAL);

// The ways one pass of the editor can end.
TEST(Edit, OnePass) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    const char* name;
    std::string fetched;
    std::string steps;  // "%s" stands for the path of the new text
    int exit_code;
    std::vector<std::string> installs;
    std::string out_has;
  };
  const std::string fresh = "* * * * * /bin/true\n";
  const std::string editor_failed = "crontab: the editor failed: /usr/local/bin/ed: ";
  const Case cases[] = {
      {"saved unchanged", "a\n", "keep", 0, {}, std::string(NO_CHANGES)},
      {"emptied", "a\n", "empty", 0, {""}, ""},
      {"emptied what was empty", "", "empty", 0, {}, std::string(NO_CHANGES)},
      {"empty and kept", "", "keep", 0, {}, std::string(NO_CHANGES)},
      {"new text", "a\n", "write %s", 0, {fresh}, ""},
      {"new text into an empty crontab", "", "write %s", 0, {fresh}, ""},
      {"replaced by rename (a new inode)", "a\n", "rename %s", 0, {fresh}, ""},
      {"editor exits 1 after saving", "a\n", "write %s exit 1", 1, {}, editor_failed + "exited with status 1\n"},
      {"editor exits 2 without saving", "a\n", "exit 2", 1, {}, editor_failed + "exited with status 2\n"},
      {"editor killed by a signal", "a\n", "write %s kill", 1, {}, editor_failed + "killed by signal"},
      {"file removed by the editor", "a\n", "remove", 1, {}, "crontab: failed to read /var/tmp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditBed bed;
    std::string steps = c.steps;
    if (auto at = steps.find("%s"); at != std::string::npos) steps.replace(at, 2, bed.text("new", fresh));
    bed.editor("ed", {steps});
    E2E::Result r = bed.edit(c.fetched, {ACCEPTED});
    EXPECT_EQ(r.status, c.exit_code) << r.out << r.err;
    EXPECT_EQ(EditBed::installs(r), c.installs);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    if (c.installs.empty() && c.exit_code == 0) {
      EXPECT_TRUE(r.out.ends_with(NO_CHANGES)) << r.out;
    }
    std::vector<std::string> log = bed.runs("ed");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(EditBed::logged(log[0], "argc"), "2") << "the editor gets exactly one argument";
    EXPECT_TRUE(EditBed::logged(log[0], "path").starts_with("/var/tmp/")) << log[0];
    EXPECT_EQ(bed.seen("ed", 1), c.fetched);
    bed.expect_no_leftovers(r);
  }
}

// An editor that is found but cannot be started: the editor message carries
// the reason the start failed.
TEST(Edit, EditorThatCannotStart) {
  SKIP_UNLESS_RUNNABLE();
  EditBed bed;
  bed.broken_editor("ed");
  E2E::Result r = bed.edit("a\n", {ACCEPTED});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "crontab: the editor failed: /usr/local/bin/ed: Exec format error\n");
  EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{});
  bed.expect_no_leftovers(r);
}

// Refused, then each kind of answer at the retry prompt. The editor writes
// a refused text in its first run and an accepted one in its second.
TEST(Edit, RetryAnswers) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    const char* input;
    int exit_code;
    int editor_runs;
    int questions;
    int reminders;
    bool end_of_input;
  };
  const Case cases[] = {
      {"yes\n", 0, 2, 1, 0, false},   {"y\n", 0, 2, 1, 0, false},   {"Y\n", 0, 2, 1, 0, false},
      {"maybe\n", 0, 2, 1, 0, false}, {"no\n", 0, 1, 1, 0, false},  {"N\n", 0, 1, 1, 0, false},
      {"nope\n", 0, 1, 1, 0, false},  {"any\n", 0, 1, 1, 0, false}, {"yn\n", 0, 1, 1, 0, false},
      {"ok\nn\n", 0, 1, 2, 1, false}, {"\nn\n", 0, 1, 2, 1, false}, {"ok\n\nyes\n", 0, 2, 3, 2, false},
      {"", 1, 1, 1, 0, true},         {"ok\n", 1, 1, 2, 1, true},   {"yes", 0, 2, 1, 0, false},
  };
  const std::string bad = "61 * * * * /bin/true\n";
  const std::string good = "1 * * * * /bin/true\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "answer \"" << c.input << "\"");
    EditBed bed;
    bed.editor("ed", {"write " + bed.text("bad", bad), "write " + bed.text("good", good)});
    E2E::Result r = bed.edit("a\n", {REFUSED, ACCEPTED}, std::string(c.input));
    EXPECT_EQ(r.status, c.exit_code) << r.out << r.err;
    std::vector<std::string> expected = {bad};
    if (c.editor_runs == 2) expected.push_back(good);
    EXPECT_EQ(EditBed::installs(r), expected);
    EXPECT_EQ(bed.runs("ed").size(), static_cast<std::size_t>(c.editor_runs));
    if (c.editor_runs == 2) {
      EXPECT_EQ(bed.seen("ed", 2), bad) << "the second run edits the refused text";
    }
    EXPECT_EQ(count(r.out, QUESTION), static_cast<std::size_t>(c.questions)) << r.out;
    EXPECT_EQ(count(r.out, REMINDER), static_cast<std::size_t>(c.reminders)) << r.out;
    EXPECT_NE(r.out.find(REFUSAL), std::string::npos) << "the daemon's reason is shown: " << r.out;
    EXPECT_EQ(r.out.find("not installed") != std::string::npos, c.end_of_input) << r.out;
    bed.expect_no_leftovers(r);
  }
}

// Standard input closed altogether: the question cannot be answered, so
// the edit ends, not installed, instead of asking for ever.
TEST(Edit, RetryWithStandardInputClosed) {
  SKIP_UNLESS_RUNNABLE();
  EditBed bed;
  bed.stdin_closed = true;
  bed.editor("ed", {"write " + bed.text("bad", "bad\n")});
  E2E::Result r = bed.edit("a\n", {REFUSED});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(count(r.out, QUESTION), 1u) << r.out;
  EXPECT_NE(r.out.find("not installed"), std::string::npos) << r.out;
  EXPECT_EQ(bed.runs("ed").size(), 1u);
  bed.expect_no_leftovers(r);
}

// After a refusal the user restores the fetched text: that is no change,
// even though the file differed from it in between.
TEST(Edit, RefusedThenRestored) {
  SKIP_UNLESS_RUNNABLE();
  EditBed bed;
  const std::string fetched = "5 4 * * * /bin/backup\n";
  bed.editor("ed", {"write " + bed.text("bad", "bad\n"), "write " + bed.text("orig", fetched)});
  E2E::Result r = bed.edit(fetched, {REFUSED}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{"bad\n"});
  EXPECT_TRUE(r.out.ends_with(NO_CHANGES)) << r.out;
  bed.expect_no_leftovers(r);
}

// /var/tmp unusable: the file is made in the home temporary directory.
TEST(Edit, SecondTryInTheHomeTemporaryDirectory) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    const char* name;
    bool missing;
  };
  for (const Case& c : {Case{"read-only /var/tmp", false}, Case{"no /var/tmp", true}}) {
    SCOPED_TRACE(c.name);
    EditBed bed;
    bed.var_tmp = c.missing ? VarTmp::Missing : VarTmp::ReadOnly;
    bed.editor("ed", {"write " + bed.text("new", "new\n")});
    E2E::Result r = bed.edit("a\n", {ACCEPTED});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{"new\n"});
    std::vector<std::string> log = bed.runs("ed");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(EditBed::logged(log[0], "path").starts_with(bed.home_tmp() + "/")) << log[0];
    bed.expect_no_leftovers(r);
  }
}

// Neither directory usable: the fatal-error rule (standard error, the
// system error number or 255), no editor, no request but the fetch.
TEST(Edit, NoUsableTemporaryDirectory) {
  SKIP_UNLESS_RUNNABLE();
  EditBed bed;
  bed.var_tmp = VarTmp::ReadOnly;
  ASSERT_EQ(::rmdir(bed.home_tmp().c_str()), 0);
  bed.editor("ed", {"keep"});
  E2E::Result r = bed.edit("a\n", {ACCEPTED});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.status, 1) << "a fatal error, not a handled failure: " << r.out << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(bed.runs("ed").size(), 0u);
  EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{});
  EXPECT_EQ(r.inspected, "");
  EXPECT_FALSE(exists(bed.home_tmp())) << "the home temporary directory is not created";
}

// The fetched text cannot be written in full: the edit stops before the
// editor shows the user a cut crontab that a save would install.
TEST(Edit, FetchedTextCannotBeWritten) {
  SKIP_UNLESS_RUNNABLE();
  EditBed bed;
  bed.var_tmp = VarTmp::Tiny;
  bed.editor("ed", {"keep"});
  std::string big;
  while (big.size() < 64 * 1024) big += "# a long comment line that fills the temporary directory\n";
  E2E::Result r = bed.edit(big, {ACCEPTED});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
  EXPECT_EQ(bed.runs("ed").size(), 0u);
  EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{});
  EXPECT_EQ(r.inspected, "");
}

// Hang-up and termination while the editor runs: the file is removed and
// the command ends by that signal. Interrupt and quit are ignored by the
// command meanwhile, and not by the editor.
TEST(Edit, SignalsWhileTheEditorRuns) {
  SKIP_UNLESS_RUNNABLE();
  for (const char* sig : {"TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    EditBed bed;
    bed.editor("ed", {std::string("write ") + bed.text("new", "new\n") + " sigparent " + sig + " wait"});
    E2E::Result r = bed.edit("a\n", {ACCEPTED});
    EXPECT_EQ(r.status, 128 + (std::string(sig) == "TERM" ? SIGTERM : SIGHUP)) << r.out << r.err;
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{});
    EXPECT_EQ(bed.runs("ed").size(), 1u);
    bed.expect_no_leftovers(r);
  }

  EditBed bed;
  bed.editor("ed", {"sigparent INT sigparent QUIT write " + bed.text("new", "new\n")});
  E2E::Result r = bed.edit("a\n", {ACCEPTED});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{"new\n"});
  std::vector<std::string> log = bed.runs("ed");
  ASSERT_EQ(log.size(), 1u);
  const unsigned long int_quit = (1ul << (SIGINT - 1)) | (1ul << (SIGQUIT - 1));
  unsigned long parent_ignored = std::stoul(EditBed::logged(log[0], "parent-ignored"), nullptr, 16);
  unsigned long editor_ignored = std::stoul(EditBed::logged(log[0], "ignored"), nullptr, 16);
  unsigned long editor_blocked = std::stoul(EditBed::logged(log[0], "blocked"), nullptr, 16);
  EXPECT_EQ(parent_ignored & int_quit, int_quit) << log[0];
  EXPECT_EQ(editor_ignored & int_quit, 0ul) << log[0];
  EXPECT_EQ(editor_blocked, 0ul) << "the editor starts with the caller's signal mask: " << log[0];
  bed.expect_no_leftovers(r);
}

// The rest of the file's life: a signal that ends a command by default,
// sent while the install request is in flight or while the retry question
// waits for an answer, removes the file and ends the command by that
// signal. A broken pipe during the exchange itself is the exchange's own
// business: the command goes on and finishes the edit.
TEST(Edit, SignalsOutsideTheEditorsRun) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    const char* sig;
    int number;
    bool at_question;  // else while the install request is in flight
  };
  const Case cases[] = {
      {"HUP", SIGHUP, false},   {"INT", SIGINT, false},  {"QUIT", SIGQUIT, false},
      {"TERM", SIGTERM, false}, {"HUP", SIGHUP, true},   {"INT", SIGINT, true},
      {"QUIT", SIGQUIT, true},  {"TERM", SIGTERM, true}, {"PIPE", SIGPIPE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sig << (c.at_question ? " at the retry question" : " in flight"));
    EditBed bed;
    bed.stdin_silent = true;  // the question waits for ever unless the signal ends it
    bed.editor("ed", {"write " + bed.text("new", "new\n")});
    const std::string form = c.at_question ? "signal-at-input:" + std::string(c.sig) + ":=" + REFUSED
                                           : "signal:" + std::string(c.sig) + ":=" + ACCEPTED;
    E2E::Result r = bed.edit_with_forms("a\n", {form});
    EXPECT_EQ(r.status, 128 + c.number) << r.out << r.err;
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{"new\n"});
    EXPECT_EQ(count(r.out, QUESTION), c.at_question ? 1u : 0u) << r.out;
    bed.expect_no_leftovers(r);
  }

  {
    SCOPED_TRACE("PIPE in flight");
    EditBed bed;
    bed.editor("ed", {"write " + bed.text("new", "new\n")});
    E2E::Result r = bed.edit_with_forms("a\n", {"signal:PIPE:=" + ACCEPTED});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{"new\n"});
    EXPECT_NE(r.err.find("decoding its answer anyway"), std::string::npos) << r.err;
    EXPECT_EQ(r.inspected, "") << "left in /var/tmp";
  }
  {
    SCOPED_TRACE("a signal the caller ignored");
    EditBed bed;
    bed.ignored_signals = {SIGINT};
    bed.editor("ed", {"write " + bed.text("new", "new\n")});
    E2E::Result r = bed.edit_with_forms("a\n", {"signal:INT:=" + ACCEPTED});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{"new\n"});
    bed.expect_no_leftovers(r);
  }
}

// Which editor runs: VISUAL, then EDITOR, by bare name only.
TEST(Edit, EditorChoice) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* runs;
  };
  const Case cases[] = {
      {"VISUAL wins", {"VISUAL=edv", "EDITOR=ede"}, "edv"},
      {"empty VISUAL is skipped", {"VISUAL=", "EDITOR=ede"}, "ede"},
      {"VISUAL as a path is not a name", {"VISUAL=/usr/local/bin/edv", "EDITOR=ede"}, "ede"},
      {"VISUAL with an argument is not a name", {"VISUAL=edv -n", "EDITOR=ede"}, "ede"},
      {"VISUAL not found", {"VISUAL=no-such-editor", "EDITOR=ede"}, "ede"},
      {"EDITOR alone", {"EDITOR=ede"}, "ede"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditBed bed;
    bed.editor("edv", {"keep"});
    bed.editor("ede", {"keep"});
    E2E::Result r = bed.edit("a\n", {}, std::nullopt, c.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bed.runs("edv").size(), std::string(c.runs) == "edv" ? 1u : 0u);
    EXPECT_EQ(bed.runs("ede").size(), std::string(c.runs) == "ede" ? 1u : 0u);
    bed.expect_no_leftovers(r);
  }
}

// Without VISUAL and EDITOR the fixed names are tried in order; with none
// of them either, the no-editor message. (The harness's /usr/bin is empty,
// so the host's own editors are out of sight.)
TEST(Edit, FixedEditorNames) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    std::vector<std::string> present;
    const char* runs;  // "" when none should run
  };
  const Case cases[] = {
      {{"emacs", "pico"}, "pico"}, {{"emacs", "vim", "nano"}, "nano"}, {{"emacs", "vim"}, "vim"}, {{"emacs"}, "emacs"},
      {{"vi", "editor"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    EditBed bed;
    for (const std::string& name : c.present) bed.editor(name, {"keep"});
    E2E::Result r = bed.edit("a\n", {}, std::nullopt, {});
    for (const std::string& name : c.present) EXPECT_EQ(bed.runs(name).size(), name == c.runs ? 1u : 0u) << name;
    if (*c.runs) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "crontab: no editor found; set VISUAL or EDITOR to the bare name of your editor.\n");
    }
    bed.expect_no_leftovers(r);
  }
}

// A crontab with NUL bytes, invalid UTF-8 and no final line feed reaches the
// editor byte for byte, and what the editor writes reaches the daemon so.
TEST(Edit, BytesSurviveTheRoundTrip) {
  SKIP_UNLESS_RUNNABLE();
  const std::string fetched("1 2 * * * echo \0nul \xff\xfe bad \xc3( utf8", 32);
  ASSERT_EQ(fetched.size(), 32u);
  {
    SCOPED_TRACE("unchanged");
    EditBed bed;
    bed.editor("ed", {"keep"});
    E2E::Result r = bed.edit(fetched, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bed.seen("ed", 1), fetched);
    EXPECT_TRUE(r.out.ends_with(NO_CHANGES)) << r.out;
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{});
    bed.expect_no_leftovers(r);
  }
  for (const char* how : {"write", "rename"}) {
    SCOPED_TRACE(how);
    EditBed bed;
    const std::string edited = fetched + "\n\0\x80\xed\xa0\x80 tail"s;
    bed.editor("ed", {std::string(how) + " " + bed.text("new", edited)});
    E2E::Result r = bed.edit(fetched, {ACCEPTED});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bed.seen("ed", 1), fetched);
    EXPECT_EQ(EditBed::installs(r), std::vector<std::string>{edited});
    bed.expect_no_leftovers(r);
  }
}

}  // namespace
