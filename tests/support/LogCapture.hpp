// The one way tests see what the library logs: for the object's life the
// process logger's sink is a recorder, then standard error again, and the
// debug level is put back as it was.
#pragma once

#include <errno.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Logger.hpp"

namespace Ostrel::Test {

class LogCapture {
 public:
  struct Record {
    std::string severity, message;
    bool backtrace = false;
  };

  LogCapture() : sink_(std::make_shared<Sink>()), level_(Ostrel::Debug::debug_level()) {
    Ostrel::logger().set_sink(sink_);
  }
  ~LogCapture() {
    Ostrel::logger().set_sink(nullptr);
    Ostrel::Debug::debug_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line as "severity: message" (no backtrace).
  const std::vector<std::string>& lines() const { return sink_->lines; }
  const std::vector<Record>& records() const { return sink_->records; }
  // The messages of one severity, in order.
  std::vector<std::string> messages(std::string_view severity) const {
    std::vector<std::string> out;
    for (const Record& r : sink_->records)
      if (r.severity == severity) out.push_back(r.message);
    return out;
  }
  std::size_t count(std::string_view severity) const { return messages(severity).size(); }
  void clear() {
    sink_->lines.clear();
    sink_->records.clear();
  }
  // While on, every write changes errno, as a real sink may.
  void disturb_errno(bool on) { sink_->disturb_errno = on; }
  // While on, the sink fails as a broken one would: it records the line,
  // changes errno and throws.
  void fail(bool on) { sink_->fail = on; }

 private:
  class Sink final : public Ostrel::LogSink {
   public:
    std::vector<std::string> lines;
    std::vector<Record> records;
    bool disturb_errno = false;
    bool fail = false;

    // A line is "[severity] message", then the backtrace part when one was
    // taken (see Ostrel/Logger.hpp).
    void write(Ostrel::Severity severity, std::string_view line) override {
      Record r;
      r.severity = std::string(Ostrel::severity_name(severity));
      const std::string lead = "[" + r.severity + "] ";
      std::string_view message = line.starts_with(lead) ? line.substr(lead.size()) : line;
      const std::size_t bt = message.rfind(Ostrel::BACKTRACE_LEAD_IN);
      if (bt != std::string_view::npos && message.ends_with(')')) {
        message = message.substr(0, bt);
        r.backtrace = true;
      }
      r.message = std::string(message);
      lines.push_back(r.severity + ": " + r.message);
      records.push_back(std::move(r));
      if (disturb_errno || fail) errno = EBADF;
      if (fail) throw std::runtime_error("sink failed");
    }
  };
  std::shared_ptr<Sink> sink_;
  int level_;
};

}  // namespace Ostrel::Test
