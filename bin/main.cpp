// The crontab command. The one place where a failure that nothing handled
// ends the run: its text on standard error, exit status errno when it is
// not 0, else 255.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "bin/Crontab.hpp"

namespace {

int fatal(std::string_view text) {
  const int err = errno;
  std::cout.flush();
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return err != 0 ? err : 255;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return crontab::run_command(argc, argv, std::cout, std::cin);
  } catch (const std::exception& e) {
    return fatal(e.what());
  } catch (...) {
    return fatal("crontab: unknown failure");
  }
}
