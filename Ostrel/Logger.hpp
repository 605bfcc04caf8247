// The shared logger: one line per message on standard error, with a UTC
// timestamp and the severity; warnings carry a short backtrace unless
// ENABLE_BACKTRACE is false. Tests replace the sink by deriving from Logger
// and overriding write().
#pragma once

#include <string_view>

namespace Ostrel {

class Logger {
 public:
  // Process-wide switch read by warn(); log_warn_no_backtrace turns it off
  // for one call.
  static inline bool ENABLE_BACKTRACE = true;

  Logger() = default;
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void warn(std::string_view message);
  void info(std::string_view message);
  void debug(std::string_view message);
  void error(std::string_view message);
  void invalid(std::string_view message);
  void deprecated(std::string_view message);
  void panic(std::string_view message);
  // Records the message, then throws std::runtime_error(message).
  [[noreturn]] void die(std::string_view message);

 protected:
  // The sink. The default writes one line to descriptor 2 with a single
  // write(2). backtrace is empty when none was taken.
  virtual void write(std::string_view severity, std::string_view message, std::string_view backtrace);
};

}  // namespace Ostrel
