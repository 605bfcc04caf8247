// The caller's lookup fails closed, end to end in the private mount
// namespace (tests/support/E2E.hpp): a password file that cannot be opened
// or read ends the run with status 1 and the reason, and nothing runs (no
// hand-over to the system crontab, no daemon request), where a readable file
// without the caller's entry still hands over (CommandShell in
// command_test.cpp).
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/FixtureDir.hpp"

#include "tests/support/E2ETest.hpp"

namespace {

namespace E2E = Ostrel::Test::E2E;
using E2E::Result;
using E2E::Scenario;

using E2E::harness;

constexpr unsigned kAlice = 1000;

void or_throw(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Whether the program needs no dynamic loader. The loader of a dynamically
// linked build (the sanitizer one) needs a free descriptor for each library
// before main, so that build cannot start with a full descriptor table.
bool is_static(const std::string& path) {
  const std::string image = Ostrel::Test::read_file(path);
  if (image.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const std::size_t at = eh.e_phoff + std::size_t{i} * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > image.size()) return false;
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

TEST(AccountLookup, UnreadablePasswordFileEndsTheRunAndRunsNothing) {
  SKIP_UNLESS_E2E();
  // A restricted caller: had the lookup counted as "no entry", the caller
  // would have been handed over to the system crontab.
  const std::string restricted =
      "root:x:0:0:root:/root:/usr/local/bin/dallow\n"
      "alice:x:1000:1000::/tmp:/usr/local/bin/dallow\n";
  struct Case {
    const char* name;
    Scenario scenario;
    std::string reason;
  };
  Scenario no_descriptors;
  no_descriptors.max_files = 3;  // only 0, 1 and 2

  Scenario mode_000;
  mode_000.uid = kAlice;
  mode_000.setup = [](const std::string&) { or_throw(::chmod("/etc/passwd", 0), "chmod /etc/passwd"); };

  // A directory in the file's place: opening it works, reading it fails.
  Scenario read_error;
  read_error.setup = [](const std::string&) {
    or_throw(::mount("tmpfs", "/etc", "tmpfs", 0, "mode=755"), "mount /etc");
    or_throw(::mkdir("/etc/passwd", 0755), "mkdir /etc/passwd");
  };

  std::vector<Case> cases = {
      {"mode 000, not root", mode_000, "open(/etc/passwd): Permission denied"},
      {"read error", read_error, "read(/etc/passwd): Is a directory"},
  };
  if (is_static(harness().tool("crontab")))
    cases.push_back({"descriptor table full", no_descriptors, "open(/etc/passwd): Too many open files"});
  else
    RecordProperty("not_run", "descriptor table full: a dynamically linked build cannot start with one");
  for (Case& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(std::string(c.name) + (args.empty() ? ", no arguments" : ", -l"));
      Scenario s = c.scenario;
      s.args = args;
      s.passwd = restricted;
      s.stdin_text = "* * * * * never\n";
      s.daemon = E2E::Daemon{{"=" + E2E::fetch_answer("x\n")}};
      Result r = harness().run(s);
      ASSERT_EQ(r.harness_error, "") << r.daemon_err;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "crontab: cannot look up your account: " + c.reason + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(r.handed_over.has_value()) << "the system crontab ran";
      EXPECT_TRUE(r.requests.empty()) << "the daemon was asked";
    }
  }
}

// The same account file, readable: the non-root caller is found and served.
TEST(AccountLookup, ReadableFileServesTheNonRootCaller) {
  SKIP_UNLESS_E2E();
  Scenario s;
  s.uid = kAlice;
  s.args = {"-l"};
  s.passwd = "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/tmp:/usr/local/bin/dallow\n";
  s.daemon = E2E::Daemon{{"=" + E2E::fetch_answer("1 2 3 4 5 alice\n")}};
  Result r = harness().run(s);
  ASSERT_EQ(r.harness_error, "") << r.daemon_err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "1 2 3 4 5 alice\n");
  EXPECT_FALSE(r.handed_over.has_value());
}

}  // namespace
