// The crontab command. The one place where a failure that nothing handled
// ends the run: its text on standard error, exit status errno when it is
// not 0, else 255.
#include <errno.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "bin/Crontab.hpp"
#include "bin/FdStream.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace {

// Lets the daemon recognise this program by its bytes, whatever it is named or
// linked as: it must never run it as the system crontab (otwrapd/SystemCrontab.hpp).
[[gnu::used]] constexpr char kCommandMark[] = "OSTREL-CRONTAB-COMMAND-MARK:b3e1c07d5a";

int fatal(crontab::Streams& io, std::string_view text) {
  const int err = errno;
  io.flush();
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  Ostrel::Util::write_all(STDERR_FILENO, line);
  return err != 0 ? err : 255;
}

}  // namespace

int main(int argc, char** argv) {
  crontab::Streams io;
  try {
    int status = crontab::run_command(argc, argv, io);
    io.flush();
    return status;
  } catch (const std::exception& e) {
    return fatal(io, e.what());
  } catch (...) {
    return fatal(io, "crontab: unknown failure");
  }
}
