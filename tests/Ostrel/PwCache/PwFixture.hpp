// Fixture files for the account-lookup tests: a private directory under /tmp
// holding a password and a shadow file with chosen modification times.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::PwTest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ostrel-pwtest-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes name with content and, when mtime is non-zero, that modification time.
  std::string write(std::string_view name, std::string_view content, time_t mtime = 0) const {
    const std::string p = file(name);
    Util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw std::runtime_error("open " + p);
    std::size_t off = 0;
    while (off < content.size()) {
      ssize_t w = ::write(fd.get(), content.data() + off, content.size() - off);
      if (w <= 0) throw std::runtime_error("write " + p);
      off += static_cast<std::size_t>(w);
    }
    if (mtime != 0) set_mtime(p, mtime);
    return p;
  }

  static void set_mtime(const std::string& p, time_t mtime) {
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat " + p);
  }

 private:
  std::string path_;
};

// Collects warnings instead of writing them to standard error.
class CapturingLogger : public Logger {
 public:
  std::vector<std::string> lines;

 protected:
  void write(std::string_view severity, std::string_view message, std::string_view) override {
    lines.push_back(std::string(severity) + ": " + std::string(message));
  }
};

// Installs a CapturingLogger for its lifetime.
class CaptureLog {
 public:
  CaptureLog() : logger_(std::make_shared<CapturingLogger>()) {
    Debug::logger(logger_);
  }
  ~CaptureLog() { Debug::logger(std::make_shared<Logger>()); }
  const std::vector<std::string>& lines() const { return logger_->lines; }

 private:
  std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace Ostrel::PwTest
