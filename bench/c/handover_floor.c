/* The floor of the hand-over road: the least any front end must do before
 * the system crontab runs (look up the caller, check the target, replace
 * itself), built static. The command's own hand-over is measured against it.
 *   handover_floor [ARG...]   runs /usr/bin/crontab ARG... */
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static char target[] = "/usr/bin/crontab";

int main(int argc, char** argv) {
  struct passwd* pw;
  struct stat st;
  (void)argc;
  pw = getpwuid(geteuid());
  if (pw && pw->pw_shell && pw->pw_shell[0] == '\0') return 2;
  if (stat(target, &st) != 0) {
    perror("stat(/usr/bin/crontab)");
    return 127;
  }
  argv[0] = target;
  execv(target, argv);
  perror("execv(/usr/bin/crontab)");
  return 126;
}
