// The daemon's log: one line per event on standard error, which the journal
// takes under systemd. Each line starts with a syslog priority prefix
// ("<3>" error, "<4>" warning, "<5>" notice, "<6>" info) that journald reads
// and strips, then the UTC time:
//
//   <6>2026-12-21T02:52:02.345Z listening on /usr/local/ostrel/var/otwrapd.sock
//   <6>2026-12-21T02:52:03.001Z request uid=4001 user=alice function=fetch outcome=ok in=183 out=61 ms=2 rss=1480
//
// A request line never carries the crontab text or anything of the forwarded
// environment: its fields are numbers, the passwd name, a function name from
// a fixed list, and an outcome word from a fixed list.
//
// A logged value (above all an account name, which its owner may have
// chosen) is written through log_value(): every byte outside printable
// ASCII, every blank and the backslash itself as \xHH, so a value can neither
// drive the reader's terminal nor forge a field or a line. Every message is
// also passed through the same escape for bytes outside printable ASCII
// (blanks and backslashes kept: they are the message's own), so no line feed
// or escape sequence reaches the journal from any text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "Ostrel/Logger.hpp"

namespace otwrapd {

enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// value with every byte outside '!'..'~' and every backslash as \xHH.
std::string log_value(std::string_view value);

// The whole line, ending in a line feed.
std::string log_line(Priority priority, std::string_view message);
// Writes it to standard error with one write(2).
void log(Priority priority, std::string_view message);

// The shared logger's lines onto the same journal lines (warn, invalid and
// deprecated -> <4>, error, panic and die -> <3>, the rest <6>).
class JournalSink final : public Ostrel::LogSink {
 public:
  void write(Ostrel::Severity severity, std::string_view line) override;
};

struct RequestLog {
  uid_t uid = 0;
  std::string user{};         // "-" before it is known
  std::string function{"-"};  // fetch, save, or "-" (not read, unknown or invalid)
  std::string outcome{};      // one word
  std::size_t bytes_in = 0;
  std::size_t bytes_out = 0;
  long long milliseconds = 0;
  long long rss_kib = -1;  // the worker's peak resident size; -1: no worker served it
};

std::string request_message(const RequestLog& r);
void log_request(Priority priority, const RequestLog& r);

}  // namespace otwrapd
