#include "otwrapd/Log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "Ostrel/Util/WriteAll.hpp"

namespace otwrapd {
namespace {

// The one escape of the log. A value: blanks and the backslash too, so the
// escaped text is one field and reads back unambiguously. A message: only
// bytes outside printable ASCII (its spaces separate its words, and the
// values in it are escaped already).
enum class Escape { Value, Message };

void append_escaped(std::string& out, std::string_view text, Escape how) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = how == Escape::Value ? (c > 0x20 && c < 0x7f && c != '\\') : (c >= 0x20 && c < 0x7f);
    if (keep) {
      out += ch;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
}

}  // namespace

std::string log_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped(out, value, Escape::Value);
  return out;
}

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
  const int m = static_cast<int>(ts.tv_nsec / 1000000);
  ms[0] = '.';
  ms[1] = static_cast<char>('0' + m / 100);
  ms[2] = static_cast<char>('0' + m / 10 % 10);
  ms[3] = static_cast<char>('0' + m % 10);
  ms[4] = 'Z';
  ms[5] = ' ';
  line.append(ms, 6);
  // One line per event: a line feed inside a message would start a forged
  // line, a terminal escape would act on whoever reads the log.
  append_escaped(line, message, Escape::Message);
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
  return "request uid=" + std::to_string(r.uid) + " user=" + (r.user.empty() ? std::string("-") : log_value(r.user)) +
         " function=" + log_value(r.function) + " outcome=" + log_value(r.outcome) +
         " in=" + std::to_string(r.bytes_in) + " out=" + std::to_string(r.bytes_out) +
         " ms=" + std::to_string(r.milliseconds) +
         " rss=" + (r.rss_kib < 0 ? std::string("-") : std::to_string(r.rss_kib));
}

void log_request(Priority priority, const RequestLog& r) { log(priority, request_message(r)); }

}  // namespace otwrapd
