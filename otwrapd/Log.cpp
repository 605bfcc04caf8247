/*
 * Formats events as single lines with a priority and a UTC time, and writes them to standard
 * error. Request summaries and the shared logger's lines both pass through log, so they get the
 * same form from log_line.
 */
#include "otwrapd/Log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "Ostrel/Util/WriteAll.hpp"

namespace otwrapd {

std::string log_line(Priority priority, std::string_view message) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  char when[48];
  std::size_t n = ::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  line.append(when, n);
  char ms[8];
  // Whole milliseconds, cut and not rounded: 345999999 ns gives 345, written below as the digits
  // 3, 4 and 5.
  const int m = static_cast<int>(ts.tv_nsec / 1000000);
  ms[0] = '.';
  ms[1] = static_cast<char>('0' + m / 100);
  ms[2] = static_cast<char>('0' + m / 10 % 10);
  ms[3] = static_cast<char>('0' + m % 10);
  ms[4] = 'Z';
  ms[5] = ' ';
  line.append(ms, 6);
  // One line per event: a line feed inside a message (a system error text
  // never has one, but be sure) would start a forged line.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

void log(Priority priority, std::string_view message) {
  // Keeps errno as it was, so a caller can log first and still examine the error of its own failed
  // call.
  const int saved = errno;
  (void)Ostrel::Util::write_all(STDERR_FILENO, log_line(priority, message));
  errno = saved;
}

void JournalSink::write(Ostrel::Severity severity, std::string_view line) {
  using Ostrel::Severity;
  // Severities that neither test below names stay at Info.
  Priority p = Priority::Info;
  if (severity == Severity::warn || severity == Severity::deprecated || severity == Severity::invalid)
    p = Priority::Warning;
  if (severity == Severity::error || severity == Severity::die || severity == Severity::panic) p = Priority::Error;
  log(p, line);
}

std::string request_message(const RequestLog& r) {
  // An empty user becomes "-", so the field keeps a value for anyone splitting the line at spaces.
  return "request uid=" + std::to_string(r.uid) + " user=" + (r.user.empty() ? std::string("-") : r.user) +
         " function=" + r.function + " outcome=" + r.outcome + " in=" + std::to_string(r.bytes_in) +
         " out=" + std::to_string(r.bytes_out) + " ms=" + std::to_string(r.milliseconds);
}

void log_request(Priority priority, const RequestLog& r) { log(priority, request_message(r)); }

}  // namespace otwrapd
