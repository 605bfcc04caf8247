// How many request lines the listener writes for one uid, so that no user
// can flood the journal (whose own rate limit would then drop other users'
// lines) and hide what others do: per uid and second at most
// REFUSED_PER_SECOND lines of refusals or failures and OK_PER_SECOND of
// successful requests; the rest are counted and said in one line once the
// second is over. uids without a password entry share one budget.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace otwrapd {

class Budget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t REFUSED_PER_SECOND = 10;
  static constexpr std::size_t OK_PER_SECOND = 100;
  // The key of the shared budget of uids without a password entry.
  static constexpr std::uint64_t NO_PASSWD = std::uint64_t(1) << 32;

  // Whether a line of key's may be written now (ok: a successful request).
  // Call due() first, so that a second that is over has been said.
  bool admit(std::uint64_t key, bool ok, Clock::time_point now);
  // The lines that say what was not written, for every key whose second is
  // over at now.
  std::vector<std::string> due(Clock::time_point now);
  // When the next such line is due; nothing when none is.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Second {
    Clock::time_point start;
    std::size_t refused = 0, ok = 0;            // written
    std::size_t more_refused = 0, more_ok = 0;  // not written
  };
  static std::string summary(std::uint64_t key, const Second& s);
  std::unordered_map<std::uint64_t, Second> seconds_{};
};

// n with a comma between each group of three digits (9,990).
std::string grouped(std::size_t n);

}  // namespace otwrapd
