#include "Ostrel/Debug.hpp"

#include <errno.h>

#include <boost/json/serialize.hpp>

namespace Ostrel::Debug {

namespace {
int level = 0;
std::shared_ptr<Logger>& shared() {
  static std::shared_ptr<Logger> instance;
  return instance;
}

// Saves errno for the duration of a logging call.
struct ErrnoGuard {
  int saved = errno;
  ~ErrnoGuard() { errno = saved; }
};
}  // namespace

int debug_level() { return level; }
int debug_level(int new_level) { return level = new_level; }

Logger& logger() {
  auto& s = shared();
  if (!s) {
    ErrnoGuard g;
    s = std::make_shared<Logger>();
  }
  return *s;
}

Logger& logger(std::shared_ptr<Logger> replacement) {
  shared() = std::move(replacement);
  return logger();
}

void log_error(std::string_view m) { ErrnoGuard g; logger().error(m); }
void log_warn(std::string_view m) { ErrnoGuard g; logger().warn(m); }
void log_warn_no_backtrace(std::string_view m) {
  ErrnoGuard g;
  struct Restore {
    bool was = Logger::ENABLE_BACKTRACE;
    ~Restore() { Logger::ENABLE_BACKTRACE = was; }
  } r;
  Logger::ENABLE_BACKTRACE = false;
  logger().warn(m);
}
void log_invalid(std::string_view m) { ErrnoGuard g; logger().invalid(m); }
void log_deprecated(std::string_view m) { ErrnoGuard g; logger().deprecated(m); }
void log_panic(std::string_view m) { ErrnoGuard g; logger().panic(m); }
void log_die(std::string_view m) { ErrnoGuard g; logger().die(m); }
void log_info(std::string_view m) { ErrnoGuard g; logger().info(m); }
void log_debug(std::string_view m) { ErrnoGuard g; logger().debug(m); }
void log_dump(const boost::json::value& v) { ErrnoGuard g; logger().info(boost::json::serialize(v)); }

long debug_hooks_value() { return 0; }

}  // namespace Ostrel::Debug
