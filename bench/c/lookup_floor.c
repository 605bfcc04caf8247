/* The floor of the account lookup: the least a search of the password file
 * can cost. Reads /etc/passwd in the search's windows (128 KiB per read) and
 * memchr's every window for a byte no password file holds, then replaces
 * itself with /usr/bin/crontab as the hop does. Built static.
 *   lookup_floor [ARG...]   runs /usr/bin/crontab ARG... */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char target[] = "/usr/bin/crontab";
static char window[131072];

int main(int argc, char** argv) {
  ssize_t n;
  int hits = 0;
  int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  (void)argc;
  if (fd < 0) {
    perror("open(/etc/passwd)");
    return 1;
  }
  while ((n = read(fd, window, sizeof window)) > 0)
    if (memchr(window, '\001', (size_t)n)) ++hits;
  if (n < 0) {
    perror("read(/etc/passwd)");
    return 1;
  }
  close(fd);
  /* A hit would mean the file is not what the benchmark wrote. */
  if (hits) return 3;
  argv[0] = target;
  execv(target, argv);
  perror("execv(/usr/bin/crontab)");
  return 126;
}
