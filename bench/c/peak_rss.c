/* Peak resident memory of one run of a program, free of the measuring
 * process's own size: the benchmark's process is large, and a child started
 * from it inherits its memory high-water mark until it execs. This small
 * static launcher starts the program instead and prints the child's
 * ru_maxrss (KiB) on standard output; the program's own output is discarded.
 *   peak_rss PROGRAM [ARG...] */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct rusage ru;
  int status;
  pid_t pid;
  if (argc < 2) {
    fputs("usage: peak_rss PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  if (wait4(pid, &status, 0, &ru) != pid) return 1;
  printf("%ld\n", ru.ru_maxrss);
  return 0;
}
