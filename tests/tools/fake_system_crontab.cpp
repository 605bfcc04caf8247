// Stands in for the system's /usr/bin/crontab in end-to-end tests: records
// its argument vector and environment, writes one line to each output stream
// and exits with a chosen status.
//   OSTREL_FAKE_CRONTAB_RECORD  file for argv (each element NUL-terminated);
//                               FILE.env receives the environment likewise,
//                               FILE.fds the state of descriptors 0, 1, 2:
//                               r, w, b (read and write) or - (closed)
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

// Before anything of its own is opened, so that the numbers are the caller's.
std::string descriptor_states() {
  std::string states;
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
      states += '-';
    else if ((flags & O_ACCMODE) == O_RDONLY)
      states += 'r';
    else if ((flags & O_ACCMODE) == O_WRONLY)
      states += 'w';
    else
      states += 'b';
  }
  return states;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string fds = descriptor_states();
  if (const char* path = std::getenv("OSTREL_FAKE_CRONTAB_RECORD")) {
    record(path, argv);
    record(std::string(path) + ".env", environ);
    std::string states = fds;
    char* list[] = {states.data(), nullptr};
    record(std::string(path) + ".fds", list);
  }
  std::printf("system crontab ran with %d arguments\n", argc - 1);
  std::fprintf(stderr, "system crontab says hello on stderr\n");
  const char* status = std::getenv("OSTREL_FAKE_CRONTAB_EXIT");
  return status ? std::atoi(status) : 0;
}
