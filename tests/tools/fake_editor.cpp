// A scripted stand-in for a text editor, for the end-to-end tests of the
// interactive edit. The command runs an editor with exactly one argument,
// the file to edit, so the script comes from a directory beside the program,
// named after the path it was started as (argv[0]) with ".d" added, which
// lets one directory hold several differently named editors (and lets a test
// point that directory, by a symbolic link, at a place it can read later):
//
//   ARGV0.d/steps  one line per run of the editor (run N uses line N, the last
//                  line is reused); a line is a list of commands done in order:
//                    keep            leave the file alone
//                    write FILE      overwrite the file in place with FILE's bytes
//                    rename FILE     write FILE's bytes to a new file and rename
//                                    it over the edited path (a new inode)
//                    empty           truncate the file
//                    remove          remove the file
//                    sigparent SIG   send SIG (HUP, INT, QUIT, TERM) to the parent
//                    run PROG ARG    run PROG with the one argument ARG (no shell) and
//                                    wait for it (another session of the user, say)
//                    wait            wait until a signal ends this program
//                    kill            end by SIGKILL
//                    exit N          end with status N
//   ARGV0.d/log    one line appended per run: "run N argc A path P ignored X
//                  blocked Y parent-ignored Z" (signal masks in hexadecimal
//                  as /proc shows them)
//   ARGV0.d/in-N   the bytes the file held when run N started
//
// Without a steps file the editor keeps the file and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake_editor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(99);
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void write_file(const std::string& path, const std::string& text, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) fail("write " + path);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail("close " + path);
}

std::string status_field(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) {
      std::string value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return "?";
}

int signal_by_name(const std::string& name) {
  if (name == "HUP") return SIGHUP;
  if (name == "INT") return SIGINT;
  if (name == "QUIT") return SIGQUIT;
  if (name == "TERM") return SIGTERM;
  errno = EINVAL;
  fail("unknown signal " + name);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ctl = std::string(argv[0]) + ".d/";
  const std::string path = argc > 1 ? argv[1] : "";

  // Which run is this: one log line per earlier run.
  int run = 1;
  {
    std::ifstream log(ctl + "log");
    std::string line;
    while (std::getline(log, line)) ++run;
  }
  {
    std::ofstream log(ctl + "log", std::ios::app);
    log << "run " << run << " argc " << argc << " path " << path << " ignored "
        << status_field("/proc/self/status", "SigIgn") << " blocked " << status_field("/proc/self/status", "SigBlk")
        << " parent-ignored " << status_field("/proc/" + std::to_string(::getppid()) + "/status", "SigIgn") << "\n";
    if (!log) fail("write " + ctl + "log");
  }
  std::string before;
  if (!path.empty() && read_file(path, before)) {
    std::ofstream copy(ctl + "in-" + std::to_string(run), std::ios::binary);
    copy << before;
  }

  std::vector<std::string> lines;
  {
    std::ifstream steps(ctl + "steps");
    std::string line;
    while (std::getline(steps, line)) lines.push_back(line);
  }
  if (lines.empty()) return 0;
  std::istringstream commands(lines[std::min<std::size_t>(run, lines.size()) - 1]);

  std::string command;
  while (commands >> command) {
    std::string arg;
    std::string second;
    if (command == "run" && !(commands >> arg >> second)) {
      errno = EINVAL;
      fail("run needs a program and an argument");
    }
    if (command == "write" || command == "rename" || command == "exit" || command == "sigparent") {
      if (!(commands >> arg)) {
        errno = EINVAL;
        fail(command + " needs an argument");
      }
    }
    if (command == "keep") {
    } else if (command == "write" || command == "rename") {
      std::string text;
      if (!read_file(arg, text)) fail("read " + arg);
      if (command == "write") {
        write_file(path, text, O_TRUNC);
      } else {
        std::string fresh = path + ".new";
        write_file(fresh, text, O_CREAT | O_EXCL);
        if (::rename(fresh.c_str(), path.c_str()) != 0) fail("rename " + fresh);
      }
    } else if (command == "empty") {
      write_file(path, "", O_TRUNC);
    } else if (command == "remove") {
      if (::unlink(path.c_str()) != 0) fail("unlink " + path);
    } else if (command == "sigparent") {
      if (::kill(::getppid(), signal_by_name(arg)) != 0) fail("kill");
    } else if (command == "run") {
      const pid_t pid = ::fork();
      if (pid < 0) fail("fork");
      if (pid == 0) {
        char* argv[] = {arg.data(), second.data(), nullptr};
        ::execv(arg.c_str(), argv);
        ::_exit(127);
      }
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) fail("waitpid");
    } else if (command == "wait") {
      // Whoever ends this program does it by a signal; the alarm only keeps
      // a broken test from hanging for ever.
      ::alarm(60);
      for (;;) ::pause();
    } else if (command == "kill") {
      ::raise(SIGKILL);
    } else if (command == "exit") {
      return std::atoi(arg.c_str());
    } else {
      errno = EINVAL;
      fail("unknown command " + command);
    }
  }
  return 0;
}
