// Captures the shared logger's lines ("severity: message") for the object's
// life, then puts a plain logger and the debug level back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Logger.hpp"

namespace Ostrel::Test {

class LogCapture {
 public:
  LogCapture() : capture_(std::make_shared<Sink>()), level_(Ostrel::Debug::debug_level()) {
    Ostrel::Debug::logger(capture_);
  }
  ~LogCapture() {
    Ostrel::Debug::logger(std::make_shared<Ostrel::Logger>());
    Ostrel::Debug::debug_level(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return capture_->lines; }
  void clear() { capture_->lines.clear(); }
  std::size_t count(std::string_view severity) const {
    std::size_t n = 0;
    for (const auto& l : capture_->lines) n += l.starts_with(std::string(severity) + ": ");
    return n;
  }

 private:
  class Sink : public Ostrel::Logger {
   public:
    std::vector<std::string> lines;

   protected:
    void write(std::string_view severity, std::string_view message, std::string_view) override {
      lines.push_back(std::string(severity) + ": " + std::string(message));
    }
  };
  std::shared_ptr<Sink> capture_;
  int level_;
};

}  // namespace Ostrel::Test
