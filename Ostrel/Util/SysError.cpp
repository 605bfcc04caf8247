/*
 * Builds the text of a failed system call from its name, optional path and error number, and
 * throws it as an exception that also keeps the number.
 */
#include "Ostrel/Util/SysError.hpp"

#include <string.h>

namespace Ostrel::Util {

std::string errtext(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // Copies the text at once, since it may lie in buf, which ends with this call.
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

std::string syserr(std::string_view call, std::string_view path, int err) {
  std::string out(call);
  if (!path.empty()) {
    out += '(';
    out += path;
    out += ')';
  }
  out += ": ";
  out += errtext(err);
  return out;
}

SysError::SysError(std::string_view call, std::string_view path, int err)
    : std::runtime_error(syserr(call, path, err)), err_(err) {}

void throw_syserr(std::string_view call, std::string_view path, int err) { throw SysError(call, path, err); }

}  // namespace Ostrel::Util
