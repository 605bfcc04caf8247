// The process-wide logger: one line per message, with its severity (control
// bytes of a message but the tab are written as "\xHH", line feeds
// included, so a message stays one line whatever it quotes); warnings
// carry a short backtrace unless ENABLE_BACKTRACE is false. The lines go to
// one replaceable sink: standard error by default, with a UTC timestamp in
// front. The daemon sends the same lines to the journal (the severity becomes
// the priority); tests capture them (tests/support/LogCapture.hpp).
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): deprecated, die, error, invalid, panic,
// set_sink (set_sink is for the daemon, whose lines go to the journal).
#pragma once

#include <memory>
#include <string_view>

namespace Ostrel {

enum class Severity { debug, info, warn, error, invalid, deprecated, panic, die };

// The severity's name as a line shows it: "warn", "info", ...
std::string_view severity_name(Severity severity) noexcept;

// Stands between a message and its backtrace in a line.
inline constexpr std::string_view BACKTRACE_LEAD_IN = " (backtrace: ";

// Where the lines go. A line is complete but for its framing:
// "[warn] message", then BACKTRACE_LEAD_IN, the backtrace and ")" when one
// was taken; no line feed.
class LogSink {
 public:
  LogSink() = default;
  virtual ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  virtual void write(Severity severity, std::string_view line) = 0;
};

// The default sink: "<UTC timestamp> <line>\n" to descriptor 2 in a single
// write(2); errno is kept.
class StderrSink final : public LogSink {
 public:
  void write(Severity severity, std::string_view line) override;
};

class Logger {
 public:
  // Process-wide switch read by warn(); log_warn_no_backtrace turns it off
  // for one call.
  static inline bool ENABLE_BACKTRACE = true;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The sink from now on; nullptr puts standard error back.
  void set_sink(std::shared_ptr<LogSink> sink) noexcept;

  void warn(std::string_view message);
  void info(std::string_view message);
  void debug(std::string_view message);
  void error(std::string_view message);
  void invalid(std::string_view message);
  void deprecated(std::string_view message);
  void panic(std::string_view message);
  // Records the message, then throws std::runtime_error(message).
  [[noreturn]] void die(std::string_view message);

 private:
  friend Logger& logger();
  Logger() = default;
  void write(Severity severity, std::string_view message, std::string_view backtrace);

  std::shared_ptr<LogSink> sink_;
};

// The one logger of the process, made on first use and never destroyed, so
// that a message from a static destructor late in the teardown still has
// somewhere to go.
Logger& logger();

}  // namespace Ostrel
