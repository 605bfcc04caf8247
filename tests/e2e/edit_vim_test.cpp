// One real run of "crontab -e": vim on a terminal, driven like a user would.
// tmux provides the terminal: the command runs in a detached tmux session
// inside the harness's namespace, send-keys types into vim and capture-pane
// reads the screen. The daemon must receive the fetched text with the new
// line, and nothing of the edit may be left in /var/tmp.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/E2E.hpp"
#include "tests/support/FixtureDir.hpp"

namespace {

namespace E2E = Ostrel::Test::E2E;
using Ostrel::Test::listing;

constexpr std::string_view FETCHED = "# fetched for the vim test\n";
constexpr std::string_view ADDED = "* * * * * /bin/true # added in vim";

std::optional<std::string> real_path(const char* path) {
  char buf[PATH_MAX];
  if (!::realpath(path, buf)) return std::nullopt;
  return std::string(buf);
}

// Runs argv without a shell; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

void pause_briefly() {
  const struct timespec step { 0, 50'000'000 };
  ::nanosleep(&step, nullptr);
}

// Asks tmux until answer(output) holds; at most about 20 s, so that a broken
// run fails instead of hanging.
bool poll_tmux(const std::vector<std::string>& tmux, const std::vector<std::string>& command,
               const std::function<bool(const std::string&)>& answer, std::string& last) {
  std::vector<std::string> args = tmux;
  args.insert(args.end(), command.begin(), command.end());
  for (int i = 0; i < 400; ++i) {
    if (auto out = run(args)) {
      last = *out;
      if (answer(last)) return true;
    }
    pause_briefly();
  }
  return false;
}


TEST(EditVim, AddALineAndSave) {
  static const E2E::Harness h(OSTREL_BUILD_DIR);
  if (auto why = h.skip_reason()) GTEST_SKIP() << *why;
  std::optional<std::string> vim = real_path("/usr/bin/vim");
  std::optional<std::string> tmux = real_path("/usr/bin/tmux");
  std::optional<std::string> sh = real_path("/bin/sh");
  if (!vim || !tmux) GTEST_SKIP() << "vim or tmux is not installed";
  if (!sh) GTEST_SKIP() << "no /bin/sh";

  // The namespace has an empty /usr/bin: the programs go in as copies.
  Ostrel::Test::FixtureDir dir;
  const std::string TMUX = dir / "tmux";
  const std::string vim_copy = dir / "vim";
  const std::string sh_copy = dir / "sh";
  std::filesystem::copy_file(*tmux, TMUX);
  std::filesystem::copy_file(*vim, vim_copy);
  std::filesystem::copy_file(*sh, sh_copy);
  // tmux does not always learn a pane's exit status; the test's own shell
  // around the command writes it down.
  const std::string status_file = dir / "status";
  const std::string crontab = h.tool("crontab");
  const std::string home = dir.mkdir("home");
  const std::string var_tmp = dir.mkdir("vartmp", 01777);
  ::chmod(var_tmp.c_str(), 01777);
  const std::string socket = dir / "tmux.sock";
  const std::string conf = dir.write("tmux.conf", "set -g remain-on-exit on\nset -g status off\n");
  const std::vector<std::string> tmux_cmd = {TMUX, "-S", socket, "-f", conf};

  E2E::Scenario s;
  s.program = TMUX;
  s.argv0 = "tmux";
  s.args = {"-S",    socket,     "-f",    conf, "new-session",
            "-d",    "-s",       "edit",  "-x", "100",
            "-y",    "30",       sh_copy, "-c", "\"$0\" -e; echo $? >\"$1\"",
            crontab, status_file};
  s.passwd = "root:x:0:0:root:" + home + ":/usr/local/bin/dallow\n";
  E2E::Daemon daemon;
  daemon.answers = {"=" + E2E::fetch_answer(FETCHED), "=" + E2E::install_answer(true, "")};
  s.daemon = daemon;
  E2E::File vim_file;
  vim_file.path = "/usr/bin/vim";
  vim_file.link_to = vim_copy;
  s.files = {vim_file};
  // No vimrc, no viminfo: the run must not depend on the host's settings.
  s.env = {"HOME=" + home, "TERM=xterm", "VISUAL=vim", "VIMINIT=set nocompatible viminfo="};
  s.setup = [var_tmp](const std::string&) {
    if (::mount(var_tmp.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error(std::string("mount /var/tmp: ") + std::strerror(errno));
  };
  s.inspect = [&](const std::string&) -> std::string {
    std::string report, screen;
    // vim shows the fetched crontab: the user can start typing.
    if (!poll_tmux(
            tmux_cmd, {"capture-pane", "-p", "-t", "edit"},
            [](const std::string& out) { return out.find(FETCHED.substr(0, 20)) != std::string::npos; }, screen)) {
      run({TMUX, "-S", socket, "kill-server"});
      return "vim did not show the crontab; screen:\n" + screen;
    }
    const std::string put = ":$put ='" + std::string(ADDED) + "'";
    for (const std::vector<std::string>& keys :
         {std::vector<std::string>{"-l", put}, {"Enter"}, {"-l", ":wq"}, {"Enter"}}) {
      std::vector<std::string> args = tmux_cmd;
      args.insert(args.end(), {"send-keys", "-t", "edit"});
      args.insert(args.end(), keys.begin(), keys.end());
      if (!run(args)) report += "send-keys failed\n";
    }
    std::string status;
    for (int i = 0; i < 400 && status.find('\n') == std::string::npos; ++i) {
      std::ifstream in(status_file);
      std::getline(in, status, '\0');
      if (status.find('\n') == std::string::npos) pause_briefly();
    }
    if (status.empty()) report += "the command did not end\n";
    // The whole pane, its history too: what the command wrote after vim.
    poll_tmux(
        tmux_cmd, {"capture-pane", "-p", "-J", "-S", "-", "-t", "edit"},
        [&](const std::string& out) { return out.find(crontab + ": ") != std::string::npos; }, screen);
    run({TMUX, "-S", socket, "kill-server"});
    report += "status " + status;
    report += "left in /var/tmp: [" + listing("/var/tmp") + "]\n";
    report += "screen:\n" + screen;
    return report;
  };

  E2E::Result r = h.run(s);
  ASSERT_EQ(r.harness_error, "") << r.err << r.daemon_err;
  EXPECT_NE(r.inspected.find("status 0\n"), std::string::npos) << r.inspected;
  EXPECT_NE(r.inspected.find("left in /var/tmp: []\n"), std::string::npos) << r.inspected;
  // After vim, the command's own message is on the terminal.
  const std::string screen = r.inspected.substr(std::min(r.inspected.find("screen:\n"), r.inspected.size()));
  EXPECT_NE(screen.find(crontab + ": "), std::string::npos) << r.inspected;
  ASSERT_EQ(r.requests.size(), 2u) << r.inspected;
  boost::json::object install = E2E::request_record(r.requests[1]);
  ASSERT_TRUE(install["data"].is_object()) << r.requests[1];
  const boost::json::value* text = install["data"].as_object().if_contains("crontab");
  ASSERT_TRUE(text && text->is_string()) << r.requests[1];
  EXPECT_EQ(std::string_view(text->as_string()), std::string(FETCHED) + std::string(ADDED) + "\n");
}

}  // namespace
