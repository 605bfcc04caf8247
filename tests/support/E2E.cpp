/*
 * Runs one scenario as a small tree of processes that hand results over through files.
 * Harness::run makes the work directory and forks a child. That child executes in_namespace, which
 * mounts, builds fixtures, starts the daemon and then the command, in that order. Layout is the
 * one table of file names both sides share, so a missing file means that stage was not reached or
 * had nothing to say. Failures inside the child are thrown as exceptions, written to a file and
 * turned into Result::harness_error by the parent.
 */
#include "tests/support/E2E.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <stdexcept>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "tests/support/FixtureDir.hpp"

namespace Ostrel::Test::E2E {

namespace Protocol = Ostrel::Wrap::Protocol;
namespace {

using Util::UniqueFd;

constexpr std::string_view kSocketDir = "/usr/local/ostrel/var";

// Reads errno on entry, so call it straight after the failing call, before anything else can
// change errno.
[[noreturn]] void fail(std::string_view call, std::string_view path) { Util::throw_syserr(call, path, errno); }

void check(int rc, std::string_view call, std::string_view path = {}) {
  if (rc != 0) fail(call, path);
}

void write_file(const std::string& path, std::string_view content, unsigned mode = 0644) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) fail("open", path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    // A write may take only part of the bytes, so the loop goes on from the offset reached.
    off += static_cast<size_t>(n);
  }
  // The umask narrows the mode given to open, and open ignores it for a file that already exists.
  // With umask 022 a wanted 0666 would end as 0644 without this call.
  check(::fchmod(fd.get(), mode), "fchmod", path);
}

// Absence is a normal answer here and gives nothing; a file that exists but cannot be read still
// throws.
std::optional<std::string> read_if_present(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return read_file(path);
}

void mkdir_p(const std::string& path, unsigned mode = 0755) {
  // Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" at i = 2
  // and "/a/b" at i = 4. Starting at 1 skips the leading slash, and EEXIST is accepted so that
  // existing parents do no harm.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir", part);
  }
}

void bind_mount(const std::string& from, const std::string& to) {
  check(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), "mount --bind " + from, to);
}

void tmpfs(const std::string& at, const char* options) {
  check(::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID, options), "mount tmpfs", at);
}

// Each NUL ends an entry, so "a\0b\0" gives {"a", "b"} with no empty entry at the end, while
// "a\0\0" gives {"a", ""}. A last piece without its NUL is kept too.
std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    size_t z = bytes.find('\0');
    out.emplace_back(bytes.substr(0, z));
    bytes = z == std::string_view::npos ? std::string_view() : bytes.substr(z + 1);
  }
  return out;
}

// The pointers borrow the strings' own buffers: the list must outlive the result and stay
// unchanged until exec. The closing null pointer is what execv and execve need to find the end.
std::vector<char*> c_argv(std::vector<std::string>& list) {
  std::vector<char*> out;
  for (std::string& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for pid at most timeout_ms; nothing when it is still running.
std::optional<int> wait_for(pid_t pid, int timeout_ms) {
  // Polls every 2 ms and counts the steps, not the clock: timeout_ms = 10 checks at 0, 2, 4, 6, 8
  // and 10, and the real wait can be somewhat longer. The value returned is the raw wait status,
  // for exit_code to decode.
  struct timespec step = {0, 2'000'000};
  for (int waited = 0;; waited += 2) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (waited >= timeout_ms) return std::nullopt;
    ::nanosleep(&step, nullptr);
  }
}

// Follows the shell convention: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::string absolute(const std::string& workdir, const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : workdir + "/" + path;
}

// When several fields are set the first match wins: directory, then link_to, then copy_of, then
// content. A link is the one kind that fails if the path already exists; files are overwritten and
// an existing directory is kept.
void make_fixture(const std::string& workdir, const File& f) {
  const std::string path = absolute(workdir, f.path);
  size_t slash = path.rfind('/');
  // Parents are made first, so a fixture may sit at any depth. A path directly under the root,
  // such as "/x", has its slash at 0 and needs none.
  if (slash > 0) mkdir_p(path.substr(0, slash));
  if (f.directory) {
    if (::mkdir(path.c_str(), f.mode ? f.mode : 0755) != 0 && errno != EEXIST) fail("mkdir", path);
  } else if (!f.link_to.empty()) {
    if (::symlink(f.link_to.c_str(), path.c_str()) != 0) fail("symlink", path);
  } else if (!f.copy_of.empty()) {
    write_file(path, read_file(f.copy_of), f.mode);
  } else {
    write_file(path, f.content, f.mode);
  }
}

// The layout of the harness's own files in the work directory.
struct Layout {
  // The members are initialised in declaration order, so work and meta must stay declared before
  // the paths built from them.
  explicit Layout(std::string w)
      : work(std::move(w)),
        meta(work + "/.e2e"),
        requests(meta + "/requests"),
        out(meta + "/stdout"),
        err(meta + "/stderr"),
        in(meta + "/stdin"),
        status(meta + "/status"),
        handover(meta + "/handover"),
        store(meta + "/store"),
        inspected(meta + "/inspected"),
        daemon_err(meta + "/daemon-stderr"),
        harness_error(meta + "/harness-error") {}
  std::string work, meta, requests, out, err, in, status, handover, store, inspected, daemon_err, harness_error;
};

// Starts otwrapd_script in the namespace and waits for its "ready" line.
pid_t start_daemon(const std::string& program, const Daemon& d, const Layout& at) {
  std::vector<std::string> args = {program, "--socket", std::string(kSocketPath), "--record-dir", at.requests};
  if (d.store_mode) {
    // Without a starting content the file is not created, yet its path is still passed, which lets
    // a case begin with a missing store.
    if (d.store) write_file(at.store, *d.store);
    args.push_back("--store");
    args.push_back(at.store);
  }
  for (size_t i = 0; i < d.answers.size(); ++i) {
    const std::string& a = d.answers[i];
    if (!a.empty() && a.front() == '=') {
      // Any bytes, any length: the daemon reads the answer from a file.
      std::string file = at.meta + "/answer-" + std::to_string(i + 1);
      // The leading "=" is dropped and the answer's position, counted from 1, names the file: a
      // first answer "=abc" becomes answer-1 holding "abc", passed as "@" plus its path.
      write_file(file, std::string_view(a).substr(1));
      args.push_back("@" + file);
    } else {
      args.push_back(a);
    }
  }
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC), "pipe2");
  UniqueFd r(fds[0]), w(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork", "");
  // The death signal ties the daemon to the namespace child, so it does not outlive a run that
  // ends early through an exception or the alarm.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int err = ::open(at.daemon_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // dup2 clears close-on-exec on the copies, so the daemon keeps the pipe as standard output
    // while the original pipe descriptors vanish at exec.
    if (err < 0 || ::dup2(w.get(), 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    std::vector<char*> argv = c_argv(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent must drop its own write end; otherwise a daemon that died early would not show up
  // as end of file, and the loop would sit out the full poll timeout.
  w.reset();
  std::string got;
  // The line may arrive in pieces, so reading goes on until a newline. Each wait for more bytes is
  // limited to 10 seconds.
  while (got.find('\n') == std::string::npos) {
    struct pollfd p = {r.get(), POLLIN, 0};
    int n = ::poll(&p, 1, 10'000);
    if (n <= 0) throw std::runtime_error("otwrapd_script did not become ready");
    char buf[64];
    ssize_t k = ::read(r.get(), buf, sizeof buf);
    if (k <= 0) throw std::runtime_error("otwrapd_script ended before it was ready: " + read_file(at.daemon_err));
    got.append(buf, static_cast<size_t>(k));
  }
  if (got != "ready\n") throw std::runtime_error("otwrapd_script said: " + got);
  return pid;
}

// The body of the forked child: everything inside the namespace.
void in_namespace(const Harness& h, const Scenario& s, const Layout& at) {
  check(::unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
  // Without private propagation, the mounts made below could travel back to the host's mount
  // namespace where its mounts are shared.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "mount --make-rprivate", "/");

  // The fixtures are written first because a bind mount needs an existing source. They cover the
  // host's files in this namespace alone.
  write_file(at.meta + "/passwd", s.passwd ? *s.passwd : passwd_for_root(s.shell));
  write_file(at.meta + "/shadow", s.shadow ? *s.shadow : "root:*:19000:0:99999:7:::\n", 0640);
  bind_mount(at.meta + "/passwd", "/etc/passwd");
  bind_mount(at.meta + "/shadow", "/etc/shadow");

  // The fresh tmpfs is empty, so the directories below are made after it; the daemon needs the
  // socket directory to exist before it can listen.
  tmpfs("/usr/local", "mode=755");
  mkdir_p(std::string(kSocketDir));
  mkdir_p("/usr/local/bin");
  mkdir_p("/usr/local/ostrel/bin");
  tmpfs("/usr/bin", "mode=755");
  if (s.private_tmp) {
    // The work directory lies under /tmp and would disappear beneath the new tmpfs. An O_PATH
    // descriptor opened beforehand keeps hold of it, and binding through /proc/self/fd puts the
    // same directory back at the same path.
    UniqueFd keep(::open(at.work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!keep) fail("open", at.work);
    tmpfs("/tmp", "mode=1777");
    mkdir_p(at.work);
    bind_mount("/proc/self/fd/" + std::to_string(keep.get()), at.work);
  }
  if (s.system_crontab == SystemCrontab::Recorder)
    write_file("/usr/bin/crontab", read_file(h.tool("fake_system_crontab")), 0755);
  // Fixtures come after all the mounts, since a file put under /usr/bin, /usr/local or a private
  // /tmp earlier would be hidden.
  for (const File& f : s.files) make_fixture(at.work, f);
  if (s.setup) s.setup(at.work);

  pid_t daemon = -1;
  if (s.daemon) daemon = start_daemon(h.tool("otwrapd_script"), *s.daemon, at);
  if (s.uid) {
    // mkdtemp makes the directory 0700. Mode 0711 lets the other uid pass through to known names
    // without listing it; connecting to a Unix socket needs write permission on it, hence 0666.
    check(::chmod(at.work.c_str(), 0711), "chmod", at.work);
    if (s.daemon) check(::chmod(std::string(kSocketPath).c_str(), 0666), "chmod", kSocketPath);
  }

  // argv[0] comes from the scenario and is independent of the file executed, so a case can run the
  // program under another name.
  std::vector<std::string> args = {s.argv0};
  args.insert(args.end(), s.args.begin(), s.args.end());
  // The environment is built from nothing, so variables of the test process do not leak into the
  // command.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "OSTREL_FAKE_CRONTAB_RECORD=" + at.handover};
  env.insert(env.end(), s.env.begin(), s.env.end());
  if (s.stdin_text) write_file(at.in, *s.stdin_text);
  const std::string program = s.program ? *s.program : h.tool("crontab");

  // The silent input's write end stays here, open and unused, until the
  // command has ended.
  UniqueFd silent_rd, silent_wr;
  if (s.stdin_silent) {
    int fds[2];
    // Close-on-exec matters here: if the command inherited the write end, it would hold its own
    // input open.
    check(::pipe2(fds, O_CLOEXEC), "pipe2");
    silent_rd.reset(fds[0]);
    silent_wr.reset(fds[1]);
  }
  pid_t pid = ::fork();
  if (pid < 0) fail("fork", "");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The redirections are opened while still root, before the uid changes, so the command needs
    // no rights of its own on the harness's files.
    int out = ::open(s.stdout_path ? s.stdout_path->c_str() : at.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(at.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = s.stdin_silent ? ::dup(silent_rd.get()) : ::open(s.stdin_text ? at.in.c_str() : "/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(126);
    ::close(out);
    ::close(err);
    ::close(in);
    // Descriptors are closed only after the redirections are in place; an earlier close would let
    // a following open take the free number.
    if (s.stdin_closed) ::close(0);
    // An ignored signal stays ignored across exec, unlike a handler, which is reset to the
    // default.
    for (int sig : s.ignored_signals) ::signal(sig, SIG_IGN);
    if (s.stdout_closed) ::close(1);
    if (s.stderr_closed) ::close(2);
    if (::chdir(at.work.c_str()) != 0) ::_exit(126);
    // Groups and gid go first, because after setuid the process no longer has the privilege to
    // change them.
    if (s.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*s.uid) != 0 || ::setuid(*s.uid) != 0)) ::_exit(126);
    // Set last, so that a small limit does not make the harness's own opens above fail.
    if (s.max_files) {
      const struct rlimit limit = {*s.max_files, *s.max_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    std::vector<char*> argv = c_argv(args);
    std::vector<char*> envp = c_argv(env);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  std::optional<int> status = wait_for(pid, s.timeout_seconds * 1000);
  std::string status_text;
  // A command that overran is killed and reaped before the results are written, so its output
  // files no longer change through it. The word "timeout" takes the place of the number in the
  // status file.
  if (!status) {
    ::kill(pid, SIGKILL);
    int ignored;
    ::waitpid(pid, &ignored, 0);
    status_text = "timeout";
  } else {
    status_text = std::to_string(exit_code(*status));
  }
  write_file(at.status, status_text);
  // Runs while the daemon, if there is one, has not yet been told to stop, and after the command
  // has been reaped.
  if (s.inspect) write_file(at.inspected, s.inspect(at.work));
  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    // Waiting for the daemon's exit lets it finish its files before the test process reads them;
    // SIGKILL follows if 10 seconds are not enough.
    if (!wait_for(daemon, 10'000)) ::kill(daemon, SIGKILL);
  }
}

}  // namespace

Harness::Harness(std::string build_dir) : build_dir_(std::move(build_dir)) {}

std::string Harness::tool(std::string_view name) const { return build_dir_ + "/" + std::string(name); }

std::optional<std::string> Harness::skip_reason() const {
  if (::geteuid() != 0) return std::string("end-to-end runs need root (mount namespaces and bind mounts)");
  for (const char* name : {"crontab", "otwrapd_script", "fake_system_crontab"}) {
    std::string path = tool(name);
    if (::access(path.c_str(), X_OK) != 0) return "not built: " + path;
  }
  // Probe once whether this host lets us make a private mount namespace.
  static const std::optional<std::string> probe = []() -> std::optional<std::string> {
    // The attempt is made in a child so that the test process stays in its own namespace. The
    // trial mounts go away with the child.
    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork failed");
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(1);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
      if (::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=755") != 0) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string("a private mount namespace is not permitted here (unshare/mount failed)");
  }();
  return probe;
}

Result Harness::run(const Scenario& s) const {
  // Its destructor deletes the work directory on return, so everything must be copied into the
  // Result before that.
  FixtureDir dir;
  const Layout at(dir.path());
  mkdir_p(at.meta);
  mkdir_p(at.requests);
  Result r;

  pid_t pid = ::fork();
  if (pid < 0) {
    r.harness_error = "fork failed";
    return r;
  }
  // The child leaves through _exit on every path, so it never returns into the test framework or
  // runs its exit handlers. The alarm allows 30 seconds beyond the command's limit and also bounds
  // setup and inspect, which have no timeout of their own.
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(s.timeout_seconds + 30));
    try {
      in_namespace(*this, s, at);
    } catch (const std::exception& e) {
      // Even if the message cannot be written, exit code 1 still tells the parent that the run
      // failed.
      try {
        write_file(at.harness_error, e.what());
      } catch (...) {
      }
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The written message says more than the exit status, so it is preferred. An alarm shows up in
  // the second branch as 142, 128 plus SIGALRM (14).
  if (auto e = read_if_present(at.harness_error))
    r.harness_error = *e;
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    r.harness_error = "the namespace child ended with status " + std::to_string(exit_code(status));

  if (auto st = read_if_present(at.status)) {
    if (*st == "timeout") {
      r.timed_out = true;
      // An error found above is kept, as it may be the earlier cause.
      if (r.harness_error.empty()) r.harness_error = "the command did not end in time";
    } else {
      r.status = std::stoi(*st);
    }
  }
  r.out = read_if_present(at.out).value_or("");
  r.err = read_if_present(at.err).value_or("");
  if (auto argv = read_if_present(at.handover)) r.handed_over = split_nul(*argv);
  if (auto env = read_if_present(at.handover + ".env")) r.handed_over_env = split_nul(*env);
  if (auto fds = read_if_present(at.handover + ".fds"); fds && !split_nul(*fds).empty())
    r.handed_over_fds = split_nul(*fds).front();
  // Records are numbered from 1 without gaps as far as this loop is concerned: the first missing
  // number ends the list.
  for (int n = 1;; ++n) {
    auto req = read_if_present(at.requests + "/request-" + std::to_string(n));
    if (!req) break;
    r.requests.push_back(std::move(*req));
  }
  r.store = read_if_present(at.store);
  r.inspected = read_if_present(at.inspected).value_or("");
  r.daemon_err = read_if_present(at.daemon_err).value_or("");
  return r;
}

boost::json::object request_record(std::string_view raw) {
  return Protocol::request_record(Protocol::parse_request(std::string(raw)));
}

std::string fetch_answer(std::string_view crontab) {
  return Protocol::encode_answer(Protocol::crontab_record("OK", crontab));
}

std::string install_answer(bool accepted, std::string_view daemon_message) {
  return Protocol::encode_answer(accepted ? Protocol::installed_record(daemon_message)
                                          : Protocol::refused_install_record("OK", daemon_message));
}

// A second account follows root's line, so the fixture is not limited to uid 0.
std::string passwd_for_root(std::string_view shell) {
  return "root:x:0:0:root:/root:" + std::string(shell) + "\n" + "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
}

}  // namespace Ostrel::Test::E2E
