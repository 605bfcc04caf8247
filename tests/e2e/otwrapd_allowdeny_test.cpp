// cron.allow and cron.deny as the daemon decides them, against the installed
// system crontab of each kind as the judge: for each row the files are
// written in the private world of tests/support/DaemonFixture.hpp, the
// system crontab runs `-l` as alice (with a supplementary group), and its
// verdict must be the one the daemon's function gives for her. Each kind
// has its own rows: the two programs read the files by different rules.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/AllowDeny.hpp"
#include "tests/support/DaemonTest.hpp"

namespace {

using namespace Ostrel::Test::Otwrapd;
using Ostrel::Util::UniqueFd;

constexpr std::string_view kDenied = "are not allowed to use this program";
constexpr std::string_view kAllowed = "no crontab for alice";

// The system crontab's standard error for `crontab -l` run as uid with
// these groups (the first is the gid), or why it could not run.
std::string system_crontab_err(uid_t uid, const std::vector<gid_t>& groups, const std::string& home) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe2 failed";
  UniqueFd r(p[0]), w(p[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDWR);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(w.get(), 2) < 0) ::_exit(126);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(groups[0]) != 0 || ::setuid(uid) != 0) ::_exit(125);
    if (::chdir(home.c_str()) != 0) ::_exit(124);
    const std::string logname = "LOGNAME=alice", home_var = "HOME=" + home;
    char* const argv[] = {const_cast<char*>("crontab"), const_cast<char*>("-l"), nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(logname.c_str()),
                          const_cast<char*>(home_var.c_str()), nullptr};
    ::execve(std::string(kSystemCrontab).c_str(), argv, envp);
    ::_exit(127);
  }
  w.reset();
  std::string err;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    struct pollfd pf = {r.get(), POLLIN, 0};
    const int n = ::poll(&pf, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::kill(pid, SIGKILL);
      err += "[killed: no end in 20 s]";
      break;
    }
    const ssize_t k = ::read(r.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    err.append(buf, static_cast<size_t>(k));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) err += "[status " + std::to_string(st) + "]";
  return err;
}

struct File {
  enum Form { Absent, Text, Directory, DanglingLink } form = Absent;
  std::string text{};
  unsigned mode = 0644;
  std::optional<gid_t> group{};  // root's unless given
  std::optional<uid_t> owner{};  // root unless given
};

File text(std::string t, unsigned mode = 0644, std::optional<gid_t> group = {}, std::optional<uid_t> owner = {}) {
  return {File::Text, std::move(t), mode, group, owner};
}

void put(const Bed& bed, std::string_view name, const File& f) {
  const std::string path = "/etc/" + std::string(name);
  bed.remove_etc(name);
  switch (f.form) {
    case File::Absent: return;
    case File::Text: bed.etc(name, f.text, f.mode); break;
    case File::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; break;
    case File::DanglingLink: ASSERT_EQ(::symlink("/etc/nothing-here", path.c_str()), 0) << path; return;
  }
  if (f.group || f.owner) {
    ASSERT_EQ(::chown(path.c_str(), f.owner.value_or(0), f.group.value_or(0)), 0) << path;
  }
}

struct Row {
  const char* what;
  File allow, deny;
  bool allowed;  // as measured against the installed program
};

// Runs every row: the judge's verdict must be the row's, and the daemon's
// the judge's.
void judge_rows(const Bed& bed, const std::vector<Row>& rows, const std::vector<gid_t>& groups) {
  const otwrapd::CrontabKind kind =
      bed.kind() == Kind::Debian ? otwrapd::CrontabKind::Debian : otwrapd::CrontabKind::Cronie;
  const User& u = bed.user("alice");
  const otwrapd::Account alice{u.uid, u.uid, u.name};
  const otwrapd::ProgramIds ids = otwrapd::program_ids(std::string(kSystemCrontab), alice);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    put(bed, "cron.allow", row.allow);
    put(bed, "cron.deny", row.deny);
    const std::string err = system_crontab_err(u.uid, groups, u.home);
    const bool denied = err.find(kDenied) != std::string::npos;
    ASSERT_TRUE(denied || err.find(kAllowed) != std::string::npos) << "the system crontab said: " << err;
    EXPECT_EQ(!denied, row.allowed) << "the installed program's verdict changed: " << err;
    EXPECT_EQ(otwrapd::cron_allowed(kind, alice, groups, ids), !denied)
        << "the daemon decides otherwise than the system crontab, which said: " << err;
  }
}

KIND_SUITE(OtwrapdAllowDeny);

TEST_P(OtwrapdAllowDeny, DecidesAsTheInstalledSystemCrontabOnEveryRow) {
  SKIP_UNLESS_KIND();
  Bed bed(OSTREL_BUILD_DIR, kind());
  const User& u = bed.user("alice");
  const otwrapd::Account alice{u.uid, u.uid, u.name};
  const gid_t bobs_group = bed.uid("bob");  // every fixture user has a group of its own
  const std::vector<gid_t> groups = {alice.gid, bobs_group};

  using namespace std::string_literals;
  const File none{}, directory{File::Directory}, dangling{File::DanglingLink};
  if (kind() == Kind::Debian) {
    const gid_t program_gid = otwrapd::program_gid(std::string(kSystemCrontab), alice);
    EXPECT_EQ(program_gid, bed.crontab_gid()) << "the system crontab is set-group-ID crontab";
    const std::string x998(998, 'x'), x999(999, 'x');
    const std::vector<Row> rows = {
        {"neither file", none, none, true},
        {"allow lists her", text("bob\nalice\n"), none, true},
        {"allow lists only bob", text("bob\n"), none, false},
        {"allow lists her, mode 0600", text("alice\n", 0600), none, false},
        {"deny lists only bob, mode 0600", none, text("bob\n", 0600), false},
        {"deny lists her", none, text("bob\nalice\n"), false},
        {"deny: 999 x, then her name", none, text(x999 + "alice\n"), false},
        {"allow: 999 x, then her name", text(x999 + "alice\n"), none, true},
        {"allow: 998 x, then her name", text(x998 + "alice\n"), none, false},
        {"allow: her name without a final line feed", text("bob\nalice"), none, false},
        {"allow: her name and a last byte that is cut", text("bob\nalice "), none, true},
        {"allow: her name with a NUL byte after one byte more", text("alicee\0zz\n"s), none, true},
        {"allow is empty", text(""), none, false},
        {"allow root:crontab 0640 (the program's group)", text("alice\n", 0640, bed.crontab_gid()), none, true},
        {"allow root:crontab 0604 (the group's bits decide)", text("alice\n", 0604, bed.crontab_gid()), none, false},
        {"allow root:bob 0640 (her supplementary group)", text("alice\n", 0640, bobs_group), none, true},
        {"allow decides before deny", text("alice\n"), text("alice\n"), true},
        {"allow is a directory", directory, none, false},
        {"deny is a directory", none, directory, true},
        {"allow is a dangling link, deny lists bob", dangling, text("bob\n"), true},
    };
    judge_rows(bed, rows, groups);
    return;
  }

  // cronie reads the files as root (its effective uid) through fgets of
  // 131072 bytes: a line must end in a line feed within that, else the scan
  // ends there with "not listed"; a line that starts with a NUL byte is
  // passed over; neither file denies. (This build has no PAM: RHEL's asks
  // PAM's crond service as well, which no row here judges.)
  const std::string x131070(131'070, 'x'), x131071(131'071, 'x');
  const std::vector<Row> rows = {
      {"neither file", none, none, false},
      {"allow lists her", text("bob\nalice\n"), none, true},
      {"allow lists only bob", text("bob\n"), none, false},
      {"deny lists her", none, text("bob\nalice\n"), false},
      {"deny lists only bob", none, text("bob\n"), true},
      {"deny is empty", none, text(""), true},
      {"allow is empty", text(""), none, false},
      {"allow decides before deny", text("alice\n"), text("alice\n"), true},
      {"allow: her name without a final line feed", text("bob\nalice"), none, false},
      {"deny: her name without a final line feed (the scan stops: not listed)", none, text("bob\nalice"), true},
      {"allow: her name with a trailing space", text("alice \n"), none, false},
      {"allow: her name with a carriage return", text("alice\r\n"), none, false},
      {"allow: her name after a line with a NUL byte (the scan stops)", text("bo\0b\nalice\n"s), none, false},
      {"deny: her name after a line with a NUL byte (the scan stops)", none, text("bo\0b\nalice\n"s), true},
      {"allow: her name, a NUL byte, more", text("alice\0zz\n"s), none, false},
      {"allow: a line that starts with a NUL byte, then her name", text("\0zz\nalice\n"s), none, true},
      {"allow: 131,070 x and a line feed, then her name", text(x131070 + "\nalice\n"), none, true},
      {"allow: 131,071 x before the line feed, then her name", text(x131071 + "\nalice\n"), none, false},
      {"deny: 131,071 x before the line feed, then her name", none, text(x131071 + "\nalice\n"), true},
      {"allow is a directory", directory, none, false},
      {"deny is a directory", none, directory, true},
      {"allow of mode 0600, bob's (root reads it)", text("alice\n", 0600, bobs_group, bed.uid("bob")), none, true},
      {"deny of mode 0600, bob's (root reads it)", none, text("alice\n", 0600, bobs_group, bed.uid("bob")), false},
      {"allow is a dangling link, deny lists bob", dangling, text("bob\n"), true},
      {"allow is a dangling link, no deny", dangling, none, false},
  };
  const otwrapd::ProgramIds ids = otwrapd::program_ids(std::string(kSystemCrontab), alice);
  EXPECT_EQ(ids.uid, 0u) << "cronie is set-user-ID root";
  EXPECT_EQ(ids.gid, alice.gid) << "and not set-group-ID";
  judge_rows(bed, rows, groups);
}

}  // namespace
