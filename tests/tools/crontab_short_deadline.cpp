// The crontab command with the daemon exchange's inactivity deadline cut to
// a quarter of a second through the client's test seam
// (Ostrel::Wrap::_set_inactivity_timeout), so that end-to-end tests can show
// what a stuck daemon does to a run without waiting the shipped 30 seconds.
// Everything else is the command's own code; a failure nothing handles ends
// the run as bin/main.cpp ends it.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>

#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Wrap.hpp"
#include "bin/Crontab.hpp"
#include "bin/FdStream.hpp"

int main(int argc, char** argv) {
  Ostrel::Wrap::_set_inactivity_timeout(std::chrono::milliseconds(250));
  crontab::Streams io;
  try {
    const int status = crontab::run_command(argc, argv, io);
    io.flush();
    return status;
  } catch (const std::exception& e) {
    const int err = errno;
    io.flush();
    Ostrel::Util::write_all(STDERR_FILENO, std::string(e.what()) + "\n");
    return err != 0 ? err : 255;
  }
}
