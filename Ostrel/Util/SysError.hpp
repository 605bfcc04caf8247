// One shape for every system-call failure: "call(path): strerror".
// errno is read by the caller before anything else can change it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace Ostrel::Util {

// "open(/etc/passwd): Permission denied"; without a path "socket: ...".
std::string syserr(std::string_view call, std::string_view path, int err);

// The error text of errno value err (strerror), never null.
std::string errtext(int err);

// Throws std::system_error-like runtime_error with the syserr() text.
class SysError : public std::runtime_error {
 public:
  SysError(std::string_view call, std::string_view path, int err);
  int code() const noexcept { return err_; }

 private:
  int err_;
};

[[noreturn]] void throw_syserr(std::string_view call, std::string_view path, int err);

}  // namespace Ostrel::Util
