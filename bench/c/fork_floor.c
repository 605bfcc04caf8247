/* The floor of the daemon's scaling: a server with a process per connection
 * and no work, as the daemon serves a fetch under load. Per connection it
 * forks a process, which reads the request to its end, writes a fixed
 * answer and ends. Built static and small, so its forks are as cheap as
 * forks get here.
 *   fork_floor SOCKET ANSWER   listens on SOCKET (removed first) until killed */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct sockaddr_un addr;
  int listener;
  if (argc != 3 || strlen(argv[1]) >= sizeof addr.sun_path) {
    fputs("usage: fork_floor SOCKET ANSWER\n", stderr);
    return 2;
  }
  /* Children are reaped as they end, and so is anything they leave behind,
   * as the daemon's listener reaps it: left to init, processes can pile up
   * faster than it reaps and use up the pids. */
  signal(SIGCHLD, SIG_IGN);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  /* Every user connects, as to the daemon. */
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || chmod(argv[1], 0666) != 0 ||
      listen(listener, 256) != 0) {
    perror("listen");
    return 1;
  }
  for (;;) {
    char buf[4096];
    size_t len = strlen(argv[2]), off = 0;
    ssize_t n;
    int conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (fork() == 0) {
      while ((n = read(conn, buf, sizeof buf)) > 0) {
      }
      while (off < len && (n = write(conn, argv[2] + off, len - off)) > 0) off += (size_t)n;
      _exit(0);
    }
    close(conn);
  }
}
