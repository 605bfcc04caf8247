// Owns one file descriptor and closes it in exactly one place. Every
// descriptor the program opens lives in one of these (and is opened with
// O_CLOEXEC or SOCK_CLOEXEC, so the editor and the system crontab inherit
// nothing by accident).
#pragma once

#include <unistd.h>

#include <utility>

#include "Ostrel/Util/ErrnoGuard.hpp"

namespace Ostrel::Util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (keeping errno: a close after a failed call
  // must not hide that call's error) and takes ownership of fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ErrnoGuard keep;
      ::close(fd_);
    }
    fd_ = fd;
  }

  // Closes now and reports the result of close(2), for callers that must
  // know whether buffered data reached the file.
  int close() noexcept {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace Ostrel::Util
