// Stands in for the system's /usr/bin/crontab in end-to-end tests: records
// its argument vector and environment, writes one line to each output stream
// and exits with a chosen status.
//   OSTREL_FAKE_CRONTAB_RECORD  file for argv (each element NUL-terminated);
//                               FILE.env receives the environment likewise
//   OSTREL_FAKE_CRONTAB_EXIT    exit status (default 0)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {
void record(const std::string& path, char** list) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(("open(" + path + ")").c_str());
    std::exit(120);
  }
  std::string bytes;
  for (char** p = list; *p; ++p) {
    bytes += *p;
    bytes += '\0';
  }
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(121);
  ::close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("OSTREL_FAKE_CRONTAB_RECORD")) {
    record(path, argv);
    record(std::string(path) + ".env", environ);
  }
  std::printf("system crontab ran with %d arguments\n", argc - 1);
  std::fprintf(stderr, "system crontab says hello on stderr\n");
  const char* status = std::getenv("OSTREL_FAKE_CRONTAB_EXIT");
  return status ? std::atoi(status) : 0;
}
