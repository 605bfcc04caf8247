// The crontab command. The one place where a failure that nothing handled
// ends the run: its text on standard error, exit status errno when it is
// not 0, else 255. A run whose standard output could not take everything
// written to it ends with status 1 and says why on standard error, so that
// a listing cut short by a full disk does not pass for a whole one.
#include <errno.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "bin/Crontab.hpp"
#include "bin/FdStream.hpp"

namespace {

constexpr std::string_view kWriteError = ": write error on standard output: ";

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

int write_failed(int argc, char** argv, int err) {
  std::string line(argc > 0 && argv[0] ? std::string_view(argv[0]) : crontab::COMMAND_NAME);
  line += kWriteError;
  line += Ostrel::Util::errtext(err);
  line += '\n';
  Ostrel::Util::write_all(STDERR_FILENO, line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: nothing may be opened onto a closed standard descriptor.
  if (!crontab::ensure_standard_descriptors()) {
    const int err = errno;
    Ostrel::Util::write_all(STDERR_FILENO, "crontab: " + Ostrel::Util::syserr("open", "/dev/null", err) + "\n");
    return err != 0 ? err : 255;
  }
  crontab::Streams io;
  try {
    int status = crontab::run_command(argc, argv, io);
    io.flush();
    if (const int err = io.write_error(); err != 0) return write_failed(argc, argv, err);
    return status;
  } catch (const std::exception& e) {
    return fatal(io, e.what());
  } catch (...) {
    return fatal(io, "crontab: unknown failure");
  }
}
