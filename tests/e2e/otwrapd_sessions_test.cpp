// No silent lost update: a save from a text the crontab no longer is gets
// refused, once. Each case runs against each system crontab, with the peer
// named through its pidfd (the kernel here has SO_PEERPIDFD) and by its pid
// alone (--no-peer-pidfd), as on kernels before 6.5. Processes of the fixture's users make the
// connections (tests/support/DaemonFixture.hpp).
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "tests/support/DaemonTest.hpp"

namespace {

using namespace Ostrel::Test::Otwrapd;
using Ostrel::Util::UniqueFd;
namespace J = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kConflict = "your crontab was changed by another session since this command read it";

J::object exchange_on(UniqueFd c, std::string_view request) {
  if (!send_all(c.get(), request)) return {};
  ::shutdown(c.get(), SHUT_WR);
  return record(read_reply(c.get()));
}

// One process of a user, alive until the session ends, that connects to the
// daemon whenever asked: every connection of a Session comes from it.
class Session {
 public:
  explicit Session(uid_t uid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    ctl_.reset(pair[0]);
    UniqueFd theirs(pair[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ctl_.reset();
      become_uid(uid);
      char byte;
      while (::read(theirs.get(), &byte, 1) == 1) {
        try {
          UniqueFd c = connect_here();
          if (!Ostrel::FDPass::send(theirs.get(), c.get())) ::_exit(3);
        } catch (const std::exception&) {
          ::_exit(4);
        }
      }
      ::_exit(0);
    }
  }
  ~Session() {
    ctl_.reset();
    ::waitpid(pid_, nullptr, 0);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  UniqueFd connect() {
    if (::write(ctl_.get(), "c", 1) != 1) return UniqueFd();
    return UniqueFd(Ostrel::FDPass::recv(ctl_.get()));
  }
  J::object fetch() { return exchange_on(connect(), fetch_request()); }
  J::object save(std::string_view text) { return exchange_on(connect(), save_request(text)); }

 private:
  UniqueFd ctl_;
  pid_t pid_ = -1;
};

class OtwrapdSessions : public testing::TestWithParam<std::tuple<Kind, bool>> {
 protected:
  Kind kind() const { return std::get<0>(GetParam()); }
  bool pidfd() const { return std::get<1>(GetParam()); }
  // The daemon with the kind's system crontab, naming peers through their
  // pidfd or not.
  std::unique_ptr<Bed> start(std::vector<std::string> args = {}) {
    if (!pidfd()) args.push_back("--no-peer-pidfd");
    return started(kind(), std::move(args));
  }
};

std::string crontab_of(const J::object& fetched) {
  const J::value* data = fetched.if_contains("data");
  if (!data || !data->is_object() || !data->get_object().contains("crontab")) return "";
  return std::string(data->get_object().at("crontab").get_string());
}

TEST_P(OtwrapdSessions, ASaveFromAnOutdatedFetchIsRefusedOnce) {
  SKIP_UNLESS_KIND();
  auto bed = start();
  const std::string first = "0 1 * * * /bin/true first\n", other = "0 2 * * * /bin/true other\n",
                    mine = "0 3 * * * /bin/true mine\n";
  ASSERT_TRUE(is_installed(bed->save("alice", first)));
  Session a(bed->uid("alice")), b(bed->uid("alice"));
  ASSERT_TRUE(is_crontab(a.fetch(), first));
  ASSERT_TRUE(is_installed(b.save(other)));  // another session, meanwhile
  const J::object refused = a.save(mine);
  ASSERT_TRUE(is_refused(refused)) << J::serialize(refused);
  EXPECT_NE(reason(refused).find(kConflict), std::string::npos) << reason(refused);
  EXPECT_EQ(bed->text_of("alice"), other) << "nothing was installed";
  EXPECT_TRUE(is_installed(a.save(mine))) << "told once: the same process's next save goes through";
  EXPECT_EQ(bed->text_of("alice"), mine);

  // Nothing in between, no fetch at all, and another user: installed.
  Session c(bed->uid("alice")), d(bed->uid("alice")), e(bed->uid("bob"));
  ASSERT_TRUE(is_crontab(c.fetch(), mine));
  EXPECT_TRUE(is_installed(c.save(first)));
  EXPECT_TRUE(is_installed(c.save(other))) << "its own save is what it has now";
  EXPECT_TRUE(is_installed(d.save(mine)));
  ASSERT_TRUE(is_crontab(e.fetch(), ""));
  EXPECT_TRUE(is_installed(e.save(first))) << "alice's changes are not bob's";
  // A removal follows the same rule.
  ASSERT_TRUE(is_crontab(c.fetch(), mine));
  ASSERT_TRUE(is_installed(d.save(first)));
  EXPECT_TRUE(is_refused(c.save("")));
  EXPECT_EQ(bed->text_of("alice"), first);

  EXPECT_EQ(bed->stop(), 0);
  const std::string log = bed->log();
  EXPECT_NE(log.find("<5>"), std::string::npos);
  std::istringstream in(log);
  int conflicts = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("outcome=conflict") != std::string::npos) {
      ++conflicts;
      EXPECT_TRUE(line.starts_with("<5>")) << line;
    }
  EXPECT_EQ(conflicts, 2) << log;
}

// At most 64 records per user: a thousand fetches of processes that have
// ended since leave no more, and the record of a process still waiting (an
// open crontab -e) stays through them.
TEST_P(OtwrapdSessions, RecordsAreBoundedAndKeepTheLiveOnes) {
  SKIP_UNLESS_KIND();
  auto bed = start();
  ASSERT_TRUE(is_installed(bed->save("alice", "0 1 * * * /bin/true\n")));
  Session waiting(bed->uid("alice"));
  ASSERT_TRUE(is_crontab(waiting.fetch(), "0 1 * * * /bin/true\n"));
  for (int i = 0; i < 1'000; ++i) {
    Session s(bed->uid("alice"));
    ASSERT_TRUE(is_crontab(s.fetch(), "0 1 * * * /bin/true\n")) << i;
  }
  struct stat st;
  ASSERT_EQ(::stat((bed->state_dir() + "/alice/.sessions").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 64 * 32) << "at most 64 records of 32 bytes";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  Session other(bed->uid("alice"));
  ASSERT_TRUE(is_installed(other.save("0 2 * * * /bin/true\n")));
  EXPECT_TRUE(is_refused(waiting.save("0 3 * * * /bin/true\n"))) << "its record was kept";
}

// Twenty processes of one user, each fetching, adding a line and saving in
// a loop: no line whose save was answered "installed" is lost.
TEST_P(OtwrapdSessions, TwentyClientsLoseNoUpdate) {
  SKIP_UNLESS_KIND();
  auto bed = start({"--max-per-user", "20", "--history", "0"});
  const int seconds = pidfd() ? 30 : 10;
  struct Client {
    pid_t pid;
    UniqueFd results;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 20; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      become_uid(bed->uid("alice"));
      std::string out;
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      for (int n = 0; Clock::now() < until; ++n) {
        try {
          const J::object f = exchange_on(connect_here(), fetch_request());
          if (!f.contains("data")) {
            out += "other\n";
            continue;
          }
          const std::string line = "0 * * * * /bin/echo client " + std::to_string(i) + " save " + std::to_string(n);
          const J::object s = exchange_on(connect_here(), save_request(crontab_of(f) + line + "\n"));
          const J::value* data = s.if_contains("data");
          const bool installed =
              data && data->is_object() && Ostrel::Wrap::Protocol::truthy(data->get_object().if_contains("status"));
          if (installed)
            out += "installed " + line + "\n";
          else if (J::serialize(s).find(kConflict) != std::string::npos)
            out += "conflict\n";
          else
            out += "other\n";
        } catch (const std::exception&) {
          out += "other\n";
        }
      }
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    clients.push_back({pid, UniqueFd(p[0])});
  }
  std::vector<std::string> installed;
  int conflicts = 0, other = 0;
  for (Client& c : clients) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(c.results.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::waitpid(c.pid, nullptr, 0);
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("installed "))
        installed.push_back(line.substr(10));
      else if (line == "conflict")
        ++conflicts;
      else
        ++other;
    }
  }
  const std::string final_text = bed->text_of("alice").value_or("");
  std::set<std::string> present;
  std::istringstream in(final_text);
  for (std::string line; std::getline(in, line);) present.insert(line);
  int lost = 0;
  for (const std::string& line : installed) lost += present.count(line) == 0;
  std::cout << "[ figures  ] " << installed.size() << " saves installed, " << conflicts << " refused as conflicts, "
            << other << " other answers, " << lost << " installed lines lost\n";
  EXPECT_GT(installed.size(), 20u);
  EXPECT_EQ(lost, 0) << "of " << installed.size() << " installed lines";
}

// The whole road: crontab -e whose editor is open while another session of
// the user installs; the edit's save shows the conflict and the retry
// question; yes, and the edit saved again, is installed.
TEST_P(OtwrapdSessions, AnEditMeetsTheOtherSessionsChangeAndRetries) {
  SKIP_UNLESS_KIND();
  auto bed = start();
  const User& alice = bed->user("alice");
  ASSERT_TRUE(is_installed(bed->save("alice", "0 1 * * * /bin/true before\n")));
  const std::string ctl = bed->work() + "/editor";
  auto file = [&](const std::string& name, const std::string& bytes) {
    EXPECT_EQ(bed->run_as(alice, {"/usr/bin/tee", ctl + "/" + name}, bytes).status, 0);
    return ctl + "/" + name;
  };
  const std::string edit = file("edit", "0 1 * * * /bin/true before\n0 2 * * * /bin/true edited\n");
  const std::string other = file("other", "0 3 * * * /bin/true the other session's\n");
  // Run 1 installs the other session's text while the editor is open, then
  // writes the edit; run 2 (the retry) writes it again.
  file("steps", "run " + std::string(kCommand) + " " + other + " write " + edit + "\nwrite " + edit + "\n");
  const Outcome r = bed->crontab("alice", {"-e"}, "y\n", {"VISUAL=scripted-ed"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kConflict), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Do you want to retry the same edit? "), std::string::npos) << r.out;
  EXPECT_EQ(bed->text_of("alice"), "0 1 * * * /bin/true before\n0 2 * * * /bin/true edited\n");
}

INSTANTIATE_TEST_SUITE_P(PeerNaming, OtwrapdSessions, testing::Combine(testing::ValuesIn(kKinds), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Kind, bool>>& p) {
                           return std::string(kind_name(std::get<0>(p.param))) +
                                  (std::get<1>(p.param) ? "_Pidfd" : "_PidAlone");
                         });

}  // namespace
