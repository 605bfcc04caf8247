// The file road against the C library: a generated password file of
// realistic accounts is bind-mounted over /etc/passwd in a private mount
// namespace (with an nsswitch.conf that names the files backend only and
// nscd out of reach), and every account is looked up both ways.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "Ostrel/PwCache.hpp"
#include "Ostrel/PwCache/Cache.hpp"
#include "tests/Ostrel/PwCache/PwFixture.hpp"

namespace PC = Ostrel::PwCache;

namespace {

struct Account {
  std::string name, uid, gid, line;
};

// Realistic accounts: system users, hosting users with names that start
// other names, long and empty GECOS fields, every kind of shell, trailing
// empty fields, a second uid-0 account and a few shared uids.
std::vector<Account> generate(std::size_t count) {
  std::mt19937 rng(20261220);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* shells[] = {"/bin/bash",
                          "/bin/sh",
                          "/usr/sbin/nologin",
                          "/bin/false",
                          "/bin/zsh",
                          "/usr/local/vembrel/bin/bash",
                          "/usr/local/dallow/bin/sh",
                          "/usr/bin/git-shell",
                          "/usr/bin/fish",
                          ""};
  const char* passwords[] = {"x", "x", "x", "*", "!", "", "$6$salt$abcdefghijklmnop"};
  std::vector<Account> out;
  std::set<std::string> names;
  auto add = [&](std::string name, std::string uid, std::string gid, std::string rest) {
    if (!names.insert(name).second) return;
    out.push_back({name, uid, gid, name + ":" + passwords[pick(std::size(passwords))] + ":" + uid + ":" + gid + rest});
  };
  add("root", "0", "0", ":root:/root:/bin/bash");
  add("daemon", "1", "1", ":daemon:/usr/sbin:/usr/sbin/nologin");
  add("bin", "2", "2", ":bin:/bin:/usr/sbin/nologin");
  add("toor", "0", "0", ":second root:/root:/bin/sh");
  add("ab", "10", "100", "::/home/ab:/bin/sh");
  add("abc", "100", "10", ":::");
  add("abcd", "1000", "10", ":Abcd:/home/abcd");
  add("nobody", "65534", "65534", ":nobody:/nonexistent:/usr/sbin/nologin");
  std::size_t uid = 2000;
  while (out.size() < count) {
    std::string name;
    switch (pick(6)) {
      case 0: name = "u" + std::to_string(uid); break;
      case 1: name = "web" + std::to_string(uid % 3000); break;
      case 2: name = "host" + std::to_string(uid) + "$"; break;
      case 3: name = "first.last" + std::to_string(uid); break;
      case 4: name = "Srv_" + std::to_string(uid) + "-x"; break;
      default: name = out[pick(out.size())].name + std::to_string(pick(10)); break;  // a longer name
    }
    // Mostly unique uids; now and then a shared one.
    const std::string u = pick(50) == 0 ? out[pick(out.size())].uid : std::to_string(uid += 1 + pick(3));
    // A gid that is often another account's uid.
    const std::string g = pick(3) == 0 ? out[pick(out.size())].uid : std::to_string(100 + pick(100000));
    std::string gecos;
    switch (pick(5)) {
      case 0: break;
      case 1: gecos = "Name " + std::to_string(uid) + ",Room 1,+1 555,other"; break;
      case 2: gecos = std::string(200 + pick(500), 'g'); break;
      case 3:
        gecos =
            "Jos\xc3\xa9 \xc3\x91"
            "and\xc3\xba \xff\xfe";
        break;
      default: gecos = "web account"; break;
    }
    std::string home = pick(10) == 0 ? ""
                       : pick(2)     ? "/home/" + name
                                     : "/var/www/vhosts/d" + std::to_string(uid) + ".tld";
    std::string shell = shells[pick(std::size(shells))];
    std::string rest = ":" + gecos + ":" + home + ":" + shell;
    if (pick(8) == 0) rest = ":" + gecos + "::";  // empty home and shell
    if (pick(20) == 0) rest = ":::";              // all three empty
    add(name, u, g, rest);
  }
  return out;
}

std::string text(const char* s) { return s ? s : ""; }

// "" for an absent element, as the C library has no absent fields.
std::string at(const PC::PwEntry& e, std::size_t i) { return e[i].value_or(""); }

// Fields 0-8 of both answers, or a description of the difference.
std::string compare(const std::string& what, const PC::PwEntry& ours, const struct passwd* pw) {
  if (!pw && ours.empty()) return "";
  if (!pw || ours.empty()) return what + ": found by " + (pw ? "the C library" : "the file road") + " only\n";
  const std::string theirs[] = {
      text(pw->pw_name),  text(pw->pw_passwd), std::to_string(pw->pw_uid), std::to_string(pw->pw_gid), "", "",
      text(pw->pw_gecos), text(pw->pw_dir),    text(pw->pw_shell)};
  std::string diff;
  for (std::size_t i = 0; i < 9; ++i) {
    if (at(ours, i) != theirs[i])
      diff += what + ": element " + std::to_string(i) + " '" + at(ours, i) + "' vs '" + theirs[i] + "'\n";
  }
  return diff;
}

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

// Runs in a child inside the namespace: every worker-th account of the list.
std::string check_slice(const std::vector<Account>& accounts, std::size_t worker, std::size_t workers) {
  std::string report;
  for (std::size_t i = worker; i < accounts.size(); i += workers) {
    const Account& a = accounts[i];
    PC::Cache::clear();  // the file road, not the cache
    report += compare("getpwnam " + a.name, PC::getpwnam_noshadow(a.name), ::getpwnam(a.name.c_str()));
    PC::Cache::clear();
    report +=
        compare("getpwuid " + a.uid, PC::getpwuid_noshadow(a.uid), ::getpwuid(static_cast<uid_t>(std::stoul(a.uid))));
  }
  // Accounts that do not exist: absent on both roads.
  const std::string absent_names[] = {"a", "abcde", "u", "web", "host", "nosuch" + std::to_string(worker), "ROOT"};
  for (const std::string& n : absent_names) {
    PC::Cache::clear();
    report += compare("getpwnam " + n, PC::getpwnam_noshadow(n), ::getpwnam(n.c_str()));
  }
  const unsigned long absent_uids[] = {3, 11, 101, 999999 + worker, 4000000000UL};
  for (unsigned long u : absent_uids) {
    PC::Cache::clear();
    report += compare("getpwuid " + std::to_string(u), PC::getpwuid_noshadow(std::to_string(u)),
                      ::getpwuid(static_cast<uid_t>(u)));
  }
  return report;
}

bool bind_over(const std::string& from, const char* to) {
  return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

TEST(PwCacheOracle, FileRoadAgreesWithTheCLibrary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Ostrel::PwTest::TempDir dir;
  const std::vector<Account> accounts = generate(10000);
  std::string file;
  for (const Account& a : accounts) file += a.line + "\n";
  const std::string passwd = dir.write("passwd", file);
  const std::string nsswitch = dir.write("nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
  const std::string empty_dir = dir.file("empty");
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0755), 0);

  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::unshare(CLONE_NEWNS) != 0) _exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (!bind_over(passwd, "/etc/passwd") || !bind_over(nsswitch, "/etc/nsswitch.conf")) _exit(78);
    struct stat st {};
    if (::stat("/var/run/nscd", &st) == 0 && !bind_over(empty_dir, "/var/run/nscd")) _exit(78);
    // The lookups are linear on both roads: share them out.
    constexpr std::size_t kWorkers = 8;
    std::vector<pid_t> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
      const pid_t c = ::fork();
      if (c == 0) {
        std::string report;
        try {
          report = check_slice(accounts, w, kWorkers);
        } catch (const std::exception& e) {
          report = std::string("exception: ") + e.what() + "\n";
        }
        write_all(pipefd[1], report);
        _exit(0);
      }
      workers.push_back(c);
    }
    int rc = 0;
    for (pid_t c : workers) {
      int status = 0;
      if (::waitpid(c, &status, 0) != c || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 79;
    }
    _exit(rc);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "namespace set-up or a worker failed";
  EXPECT_EQ(report.substr(0, 4000), "");
}
