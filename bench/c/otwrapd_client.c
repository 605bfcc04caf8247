/* The floor of the daemon road: one request to otwrapd and nothing else
 * (connect, write, shut down the sending side, read to the end, write the
 * answer out), built static. The command's "crontab -l" is measured against
 * it with the same request bytes.
 *   otwrapd_client REQUEST   sends REQUEST (the whole text, closing included) */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char socket_path[] = "/usr/local/ostrel/var/otwrapd.sock";

int main(int argc, char** argv) {
  struct sockaddr_un addr;
  char buf[65536];
  size_t len, off = 0;
  ssize_t n;
  int fd;
  if (argc != 2) {
    fputs("usage: otwrapd_client REQUEST\n", stderr);
    return 2;
  }
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socket_path, sizeof socket_path);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  len = strlen(argv[1]);
  while (off < len) {
    n = write(fd, argv[1] + off, len - off);
    if (n <= 0) return 1;
    off += (size_t)n;
  }
  shutdown(fd, SHUT_WR);
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (write(1, buf, (size_t)n) != n) return 1;
  close(fd);
  return n < 0 ? 1 : 0;
}
