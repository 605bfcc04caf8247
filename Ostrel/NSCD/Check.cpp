/*
 * Tells whether a UNIX socket accepts connections, by connecting and closing again. The answer, 1
 * or 0, is stored with the time of its check and reused until CACHE_TTL has passed. That one
 * stored answer serves every path.
 */
#include "Ostrel/NSCD/Check.hpp"

#include <optional>

#include "Ostrel/NSCD/Constants.hpp"
#include "Ostrel/Socket/UNIX/Micro.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::NSCD::Check {

namespace {
std::time_t system_clock() { return std::time(nullptr); }

Clock clock_ = system_clock;
std::time_t last_check_time_ = 0;
std::optional<int> nscd_is_running_cache_;
}  // namespace

int _nscd_is_running(std::string_view socket_path) {
  const std::time_t now = clock_();
  // A time of 0 means no check yet, which is how _forget forces a new connect.
  if (last_check_time_ != 0 && last_check_time_ + CACHE_TTL > now) return nscd_is_running_cache_.value_or(0);
  last_check_time_ = now;
  // Nothing is sent: a successful connect is the answer. The socket closes
  // when the handle goes.
  Util::UniqueFd handle;
  const int running = Socket::UNIX::Micro::connect(handle, socket_path) ? 1 : 0;
  nscd_is_running_cache_ = running;
  return running;
}

int nscd_is_running() { return _nscd_is_running(Constants::NSCD_SOCKET); }

Clock _set_clock(Clock clock) {
  Clock previous = clock_;
  // A null clock selects the system clock.
  clock_ = clock ? clock : system_clock;
  return previous;
}

void _forget() {
  last_check_time_ = 0;
  nscd_is_running_cache_.reset();
}

}  // namespace Ostrel::NSCD::Check
