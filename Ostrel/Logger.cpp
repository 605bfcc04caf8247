#include "Ostrel/Logger.hpp"

#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "Ostrel/Carp.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/Escape.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel {

namespace {

std::string timestamp() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string_view severity_name(Severity severity) noexcept {
  switch (severity) {
    case Severity::debug: return "debug";
    case Severity::info: return "info";
    case Severity::warn: return "warn";
    case Severity::error: return "error";
    case Severity::invalid: return "invalid";
    case Severity::deprecated: return "deprecated";
    case Severity::panic: return "panic";
    case Severity::die: return "die";
  }
  return "unknown";
}

LogSink::~LogSink() = default;

void StderrSink::write(Severity, std::string_view line) {
  std::string text = timestamp();
  text += ' ';
  text += line;
  text += '\n';
  Util::ErrnoGuard keep;
  Util::write_all(STDERR_FILENO, text);  // nowhere left to report a logging failure
}

Logger& logger() {
  static Logger* const instance = [] {
    Util::ErrnoGuard keep;
    return new Logger();  // lives for the process
  }();
  return *instance;
}

void Logger::set_sink(std::shared_ptr<LogSink> sink) noexcept { sink_ = std::move(sink); }

void Logger::write(Severity severity, std::string_view message, std::string_view backtrace) {
  std::string line = "[";
  line += severity_name(severity);
  line += "] ";
  // One message, one line: a line feed (or any other control byte but the
  // tab) in a message, which may quote the daemon, cannot start a forged
  // line of its own or drive the terminal that shows the log.
  line += Util::escape_controls(message, "\t");
  if (!backtrace.empty()) {
    line += BACKTRACE_LEAD_IN;
    line += backtrace;
    line += ')';
  }
  if (sink_) {
    // Held for the call: a sink may replace itself while it writes.
    const std::shared_ptr<LogSink> sink = sink_;
    sink->write(severity, line);
  } else {
    StderrSink().write(severity, line);
  }
}

void Logger::warn(std::string_view m) {
  write(Severity::warn, m, ENABLE_BACKTRACE ? Carp::call_trace(2) : std::string());
}
void Logger::info(std::string_view m) { write(Severity::info, m, {}); }
void Logger::debug(std::string_view m) { write(Severity::debug, m, {}); }
void Logger::error(std::string_view m) { write(Severity::error, m, {}); }
void Logger::invalid(std::string_view m) { write(Severity::invalid, m, {}); }
void Logger::deprecated(std::string_view m) { write(Severity::deprecated, m, {}); }
void Logger::panic(std::string_view m) { write(Severity::panic, m, {}); }
void Logger::die(std::string_view m) {
  write(Severity::die, m, {});
  throw std::runtime_error(std::string(m));
}

}  // namespace Ostrel
