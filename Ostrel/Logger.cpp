#include "Ostrel/Logger.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "Ostrel/Carp.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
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

Logger::~Logger() = default;

void Logger::write(std::string_view severity, std::string_view message, std::string_view backtrace) {
  std::string line = timestamp();
  line += " [";
  line += severity;
  line += "] ";
  line += message;
  if (!backtrace.empty()) {
    line += " (backtrace: ";
    line += backtrace;
    line += ')';
  }
  line += '\n';
  Util::ErrnoGuard keep;
  Util::write_all(STDERR_FILENO, line);  // nowhere left to report a logging failure
}

void Logger::warn(std::string_view m) { write("warn", m, ENABLE_BACKTRACE ? Carp::call_trace(2) : std::string()); }
void Logger::info(std::string_view m) { write("info", m, {}); }
void Logger::debug(std::string_view m) { write("debug", m, {}); }
void Logger::error(std::string_view m) { write("error", m, {}); }
void Logger::invalid(std::string_view m) { write("invalid", m, {}); }
void Logger::deprecated(std::string_view m) { write("deprecated", m, {}); }
void Logger::panic(std::string_view m) { write("panic", m, {}); }
void Logger::die(std::string_view m) {
  write("die", m, {});
  throw std::runtime_error(std::string(m));
}

}  // namespace Ostrel
