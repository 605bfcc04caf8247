// The listener's count of connections in service, against --max-clients
// and --max-per-user. A connection holds its slot from its accept until its
// monitor says the answer is out (or that it refused the connection), or
// ends. uids found to have no password entry share one per-user quota for a
// while, so that a user with many uids (a subordinate range) cannot take
// the whole service with connections that are refused anyway.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace otwrapd {

class Slots {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Take, TooMany, TooManyOfUser };

  // How long a uid found without a password entry stays in the shared
  // quota, and how many such uids are remembered at most.
  static constexpr std::chrono::seconds NO_PASSWD_MEMORY{60};
  static constexpr std::size_t NO_PASSWD_MOST = 65536;

  Slots(std::size_t max_clients, std::size_t max_per_user) : max_clients_(max_clients), max_per_user_(max_per_user) {}

  Verdict check(uid_t uid, Clock::time_point now) const;
  // The slot of monitor for a connection of uid (check said Take).
  void take(pid_t monitor, uid_t uid, Clock::time_point now);
  // Gives monitor's slot back; nothing when it holds none (any more).
  void give_back(pid_t monitor);
  // uid has no password entry: its connections share the quota from now on.
  void no_passwd(uid_t uid, Clock::time_point now);

  std::size_t in_service() const { return holders_.size(); }
  // Whether uid is in the shared quota now.
  bool without_account(uid_t uid, Clock::time_point now) const;

 private:
  // The key a uid's connections count under.
  std::uint64_t bucket(uid_t uid, Clock::time_point now) const;
  std::size_t count(std::uint64_t bucket) const;

  std::size_t max_clients_, max_per_user_;
  std::unordered_map<pid_t, std::uint64_t> holders_{};  // monitor -> its bucket
  std::unordered_map<std::uint64_t, std::size_t> per_bucket_{};
  std::unordered_map<uid_t, Clock::time_point> no_passwd_{};  // uid -> when it was found
};

}  // namespace otwrapd
