/* The floor of the daemon road: one request to otwrapd and nothing else
 * (connect, write, shut down the sending side, read to the end, write the
 * answer out), built static. The command's "crontab -l" is measured against
 * it with the same request bytes, and otwrapd_bench runs it as a user for
 * the daemon's install against the system crontab's own.
 *   otwrapd_client [--socket PATH] [--expect TEXT] REQUEST   sends REQUEST
 *       (the whole text, closing included) to the daemon's socket or PATH;
 *       with --expect, fails (status 3) unless the answer holds TEXT, so a
 *       refused request is never timed as a served one */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char socket_path[] = "/usr/local/ostrel/var/otwrapd.sock";

int main(int argc, char** argv) {
  struct sockaddr_un addr;
  static char answer[1 << 20];
  const char* path = socket_path;
  const char* expect = NULL;
  const char* request;
  size_t len, off = 0, got = 0;
  ssize_t n;
  int fd, i = 1;
  for (; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--expect") == 0) {
      expect = argv[i + 1];
    } else if (strcmp(argv[i], "--socket") == 0 && strlen(argv[i + 1]) < sizeof addr.sun_path) {
      path = argv[i + 1];
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    fputs("usage: otwrapd_client [--socket PATH] [--expect TEXT] REQUEST\n", stderr);
    return 2;
  }
  request = argv[i];
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  len = strlen(request);
  while (off < len) {
    n = write(fd, request + off, len - off);
    if (n <= 0) return 1;
    off += (size_t)n;
  }
  shutdown(fd, SHUT_WR);
  while (got < sizeof answer && (n = read(fd, answer + got, sizeof answer - got)) > 0) got += (size_t)n;
  close(fd);
  if (n < 0) return 1;
  if (write(1, answer, got) != (ssize_t)got) return 1;
  if (expect && !memmem(answer, got, expect, strlen(expect))) return 3;
  return 0;
}
