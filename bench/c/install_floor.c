/* The floor of an install through any daemon: per connection one process,
 * which reads the request to its end, becomes the peer (groups, gid, uid),
 * runs the system crontab "-" as the daemon's worker does (vfork, execve,
 * the text on standard input from a memory file, PATH and LC_ALL only),
 * waits for it and writes a fixed answer. No checks, no lock, no history:
 * what is left of an install's cost once a daemon does nothing else. The
 * texts are given as files and taken in turn, so that every run replaces
 * the crontab. Built static and small, as fork_floor.
 *   install_floor SOCKET PROGRAM ANSWER TEXT...   listens on SOCKET
 *       (removed first) until killed */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#define MOST_TEXTS 4

static char texts[MOST_TEXTS][65536];
static size_t sizes[MOST_TEXTS];

static int load(const char* path, int i) {
  ssize_t n;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while ((n = read(fd, texts[i] + sizes[i], sizeof texts[i] - sizes[i])) > 0) sizes[i] += (size_t)n;
  close(fd);
  return n < 0 ? -1 : 0;
}

/* vfork in a function of its own, with nothing of its caller's to clobber. */
static pid_t start(const char* program, int in, int null) {
  char arg0[] = "crontab", arg1[] = "-", env_path[] = "PATH=/usr/bin:/bin", env_locale[] = "LC_ALL=C";
  char* argv[] = {arg0, arg1, NULL};
  char* envp[] = {env_path, env_locale, NULL};
  pid_t pid = vfork();
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execve(program, argv, envp);
    _exit(127);
  }
  return pid;
}

static void serve(int conn, const char* program, const char* answer, int text) {
  char buf[4096];
  struct ucred peer;
  socklen_t len = sizeof peer;
  size_t off = 0, answer_len = strlen(answer);
  ssize_t n;
  int in, null, status = 0;
  pid_t pid;
  gid_t gid;
  while ((n = read(conn, buf, sizeof buf)) > 0) {
  }
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) _exit(1);
  gid = peer.gid;
  if (setgroups(1, &gid) != 0 || setgid(peer.gid) != 0 || setuid(peer.uid) != 0) _exit(1);
  in = memfd_create("crontab-text", MFD_CLOEXEC);
  null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || null < 0 || write(in, texts[text], sizes[text]) != (ssize_t)sizes[text] || lseek(in, 0, SEEK_SET) != 0)
    _exit(1);
  pid = start(program, in, null);
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(1);
  while (off < answer_len && (n = write(conn, answer + off, answer_len - off)) > 0) off += (size_t)n;
  _exit(0);
}

int main(int argc, char** argv) {
  struct sockaddr_un addr;
  int listener, count, turn = 0, i;
  if (argc < 5 || argc > 4 + MOST_TEXTS || strlen(argv[1]) >= sizeof addr.sun_path) {
    fputs("usage: install_floor SOCKET PROGRAM ANSWER TEXT...\n", stderr);
    return 2;
  }
  count = argc - 4;
  for (i = 0; i < count; ++i)
    if (load(argv[4 + i], i) != 0) {
      perror(argv[4 + i]);
      return 1;
    }
  /* Children are reaped as they end, as the daemon's listener reaps its own. */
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
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || chmod(argv[1], 0666) != 0 ||
      listen(listener, 256) != 0) {
    perror("listen");
    return 1;
  }
  for (;;) {
    int conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    pid_t pid;
    if (conn < 0) continue;
    pid = fork();
    if (pid == 0) {
      signal(SIGCHLD, SIG_DFL);
      serve(conn, argv[2], argv[3], turn);
    }
    turn = (turn + 1) % count;
    close(conn);
  }
}
