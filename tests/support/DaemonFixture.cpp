#include "tests/support/DaemonFixture.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Wrap/Protocol.hpp"

namespace Ostrel::Test::Otwrapd {
namespace {

using Util::UniqueFd;
namespace P = Wrap::Protocol;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string_view call, std::string_view path = {}) { Util::throw_syserr(call, path, errno); }

void check(int rc, std::string_view call, std::string_view path = {}) {
  if (rc != 0) fail(call, path);
}

void write_file(const std::string& path, std::string_view content, unsigned mode = 0644) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) fail("open", path);
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path);
    off += static_cast<size_t>(n);
  }
  check(::fchmod(fd.get(), mode), "fchmod", path);
}

void mkdir_owned(const std::string& path, unsigned mode, uid_t uid = 0, gid_t gid = 0) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir", path);
  check(::chown(path.c_str(), uid, gid), "chown", path);
  check(::chmod(path.c_str(), mode), "chmod", path);
}

void mount_tmpfs(const std::string& at, const std::string& options) {
  check(::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()), "mount tmpfs", at);
}

void bind_mount(const std::string& from, const std::string& to) {
  check(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), "mount --bind " + from, to);
}

std::vector<char*> c_list(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// The wait status of pid within timeout_ms, or nothing (still running).
std::optional<int> wait_for(pid_t pid, int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) return st;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) return std::nullopt;
    sleep_ms(2);
  }
}

// Becomes uid (gid = uid unless a user gives one) irrevocably; in a child.
void become(uid_t uid, gid_t gid) {
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
}

// The file's bytes, or what could be read of them ("" when it cannot be
// opened): /proc files vanish with their process, mid-read too.
std::string read_all(const std::string& path) {
  std::string out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What a run left: its status (killed when it outlived timeout_ms) and the
// output files named after base.
Outcome collect(pid_t pid, const std::string& base, int timeout_ms) {
  Outcome r;
  if (std::optional<int> st = wait_for(pid, timeout_ms)) {
    r.status = status_code(*st);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.out = read_all(base + ".out");
  r.err = read_all(base + ".err");
  return r;
}

bool write_until(int fd, std::string_view bytes, Clock::time_point until) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, left);
  }
  return true;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::map<pid_t, std::vector<pid_t>> children_map() {
  std::map<pid_t, std::vector<pid_t>> kids;
  DirHandle d(::opendir("/proc"));
  if (!d) return kids;
  while (struct dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_all(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) kids[ppid].push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  return kids;
}

uid_t real_uid_of(pid_t pid) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return static_cast<uid_t>(-1);
}

std::vector<std::string> fd_targets(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return out;
  while (struct dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    char buf[4096];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    out.emplace_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
  }
  return out;
}

std::string env_object_record(const std::vector<std::pair<std::string, std::string>>& env, std::string_view function,
                              boost::json::value data) {
  boost::json::object e;
  for (const auto& [k, v] : env) e[k] = v;
  P::Request r;
  r.namespace_ = std::string(P::CRON_NAMESPACE);
  r.module = std::string(P::CRON_MODULE);
  r.function = std::string(function);
  r.env = std::move(e);
  r.data = std::move(data);
  return P::encode_request(r);
}

std::vector<User> fixture_users() {
  std::vector<User> u = {
      {"alice", 4001, "/usr/local/bin/dallow", ""},
      {"bob", 4002, "/usr/local/bin/dallow", ""},
      {"carol", 4003, "/bin/bash", ""},
      {"dave", 4004, "/usr/local/bin/dallow", ""},
  };
  for (int i = 1; i <= 16; ++i) {
    const std::string name = (i < 10 ? "u0" : "u") + std::to_string(i);
    u.push_back({name, static_cast<uid_t>(4100 + i), "/usr/local/bin/dallow", ""});
  }
  return u;
}

// The built cronie program (scripts/cronie builds it beside the build tree).
std::string cronie_program(const std::string& build_dir) { return build_dir + "/../cronie/src/crontab"; }

}  // namespace

std::string_view kind_name(Kind kind) { return kind == Kind::Debian ? "Debian" : "Cronie"; }

void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }

void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string fetch_request(std::vector<std::pair<std::string, std::string>> env) {
  return env_object_record(env, P::FETCH_FUNCTION, nullptr);
}

std::string save_request(std::string_view crontab, std::vector<std::pair<std::string, std::string>> env) {
  boost::json::object data;
  data[P::KEY_CRONTAB] = crontab;
  return env_object_record(env, P::SAVE_FUNCTION, std::move(data));
}

boost::json::object record(std::string_view bytes) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec, {}, opt);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "the answer is not a JSON object: \"" << bytes.substr(0, 300) << "\"";
    return {};
  }
  return v.as_object();
}

boost::json::object record(const Reply& reply) { return record(reply.bytes); }

std::string text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool truthy(const boost::json::object& o, std::string_view key) { return P::truthy(o.if_contains(key)); }

namespace {
std::string shown(const boost::json::object& o) {
  std::string s = boost::json::serialize(o);
  return s.size() > 400 ? s.substr(0, 400) + "..." : s;
}
const boost::json::object* data_of(const boost::json::object& o) {
  const boost::json::value* d = o.if_contains(P::KEY_DATA);
  return d && d->is_object() ? &d->as_object() : nullptr;
}
}  // namespace

testing::AssertionResult is_crontab(const boost::json::object& o, std::string_view crontab) {
  const boost::json::object* d = data_of(o);
  if (!truthy(o, P::KEY_STATUS) || !d || !d->contains(P::KEY_CRONTAB) || truthy(*d, P::KEY_DENIED))
    return testing::AssertionFailure() << "not a fetch answer: " << shown(o);
  if (text(*d, P::KEY_CRONTAB) != crontab)
    return testing::AssertionFailure() << "the crontab is \"" << text(*d, P::KEY_CRONTAB) << "\", not \"" << crontab
                                       << "\"";
  return testing::AssertionSuccess();
}

testing::AssertionResult is_installed(const boost::json::object& o) {
  const boost::json::object* d = data_of(o);
  if (truthy(o, P::KEY_STATUS) && d && truthy(*d, P::KEY_STATUS) && !truthy(*d, P::KEY_DENIED))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not installed: " << shown(o);
}

testing::AssertionResult is_refused(const boost::json::object& o) {
  const boost::json::object* d = data_of(o);
  if (truthy(o, P::KEY_STATUS) && d && d->contains(P::KEY_STATUS) && !truthy(*d, P::KEY_STATUS) &&
      !truthy(*d, P::KEY_DENIED) && !text(*d, P::KEY_STATUSMSG).empty())
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not a refused install: " << shown(o);
}

testing::AssertionResult is_denied(const boost::json::object& o) {
  const boost::json::object* d = data_of(o);
  if (truthy(o, P::KEY_STATUS) && d && truthy(*d, P::KEY_DENIED)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not a denial: " << shown(o);
}

testing::AssertionResult is_failure(const boost::json::object& o) {
  if (!truthy(o, P::KEY_STATUS) && truthy(o, P::KEY_ERROR) && !text(o, P::KEY_STATUSMSG).empty())
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not a failure record: " << shown(o);
}

std::string reason(const boost::json::object& o) {
  const boost::json::object* d = data_of(o);
  return d ? text(*d, P::KEY_STATUSMSG) : std::string();
}

std::optional<std::string> after_header(std::string_view spool) {
  if (!spool.starts_with("# DO NOT EDIT THIS FILE")) return std::nullopt;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (at >= spool.size() || spool[at] != '#') return std::nullopt;
    at = spool.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  return std::string(spool.substr(at));
}

UniqueFd connect_here() {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) fail("socket");
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, kSocket.data(), kSocket.size());
  if (::connect(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) fail("connect", kSocket);
  return s;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void become_uid(uid_t uid) { become(uid, uid); }

Reply read_reply(int fd, int timeout_ms) {
  Reply r;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // At least one look, however short the time left.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, std::max(left, 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k > 0) {
      r.bytes.append(buf, static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    r.closed = true;
    if (k < 0) r.error = errno;
    break;
  }
  r.ms = ms_since(t0);
  return r;
}

std::optional<std::string> Bed::skip_reason(const std::string& build_dir, Kind kind) {
  if (::geteuid() != 0) return std::string("the daemon's end-to-end runs need root (mount namespaces, other uids)");
  for (const char* name : {"otwrapd/otwrapd", "crontab", "fake_editor", "stuck_crontab"})
    if (::access((build_dir + "/" + name).c_str(), X_OK) != 0) return "not built: " + build_dir + "/" + name;
  // cronie's program is mounted over the file there, so it must be one too.
  struct stat st;
  if (::lstat(std::string(kSystemCrontab).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::string("no system crontab at /usr/bin/crontab (scripts/setup installs the cron package)");
  if (kind == Kind::Debian && !::getgrnam("crontab"))
    return std::string("no crontab group (scripts/setup installs the cron package)");
  if (kind == Kind::Cronie && ::access(cronie_program(build_dir).c_str(), X_OK) != 0)
    return std::string("cronie is not built: scripts/setup test builds it");
  static const std::optional<std::string> probe = []() -> std::optional<std::string> {
    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork failed");
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(1);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
      if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=755") != 0) ::_exit(3);
      if (::mkdir("/mnt/u", 0755) != 0 || ::mkdir("/mnt/w", 0755) != 0) ::_exit(4);
      if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/mnt/u,workdir=/mnt/w") != 0) ::_exit(5);
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
    return "a private mount namespace with an overlay over /etc is not permitted here (step " +
           std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ")";
  }();
  return probe;
}

Bed::Bed(std::string build_dir, Kind kind) : build_dir_(std::move(build_dir)), kind_(kind), users_(fixture_users()) {
  if (kind_ == Kind::Debian) {
    struct group* g = ::getgrnam("crontab");
    if (!g) throw std::runtime_error("getgrnam(crontab): no such group");
    crontab_gid_ = g->gr_gid;
  }
  const std::string command = read_all(built("crontab")), editor = read_all(built("fake_editor"));

  host_ns_ = UniqueFd(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!host_ns_) fail("open", "/proc/self/ns/mnt");
  check(::unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
  try {
    build_world(command, editor);
  } catch (...) {
    // No destructor runs for a constructor that throws: leave the world here.
    if (::setns(host_ns_.get(), CLONE_NEWNS) != 0 || ::chdir("/") != 0) std::abort();
    throw;
  }
}

void Bed::build_world(const std::string& command, const std::string& editor) {
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "mount --make-rprivate", "/");

  const std::string& w = work_.path();
  mount_tmpfs(w, "mode=755");
  for (const char* d : {"/layers", "/fixture", "/state-parent", "/home", "/runs"}) mkdir_owned(w + d, 0755);
  overlay("/etc");
  remove_etc("cron.allow");
  remove_etc("cron.deny");
  // RHEL ships an empty cron.deny (cronie denies everyone without either file).
  if (kind_ == Kind::Cronie) etc("cron.deny", "");
  // The fixture's accounts are in the files alone: the name service looks
  // nowhere else, whatever the host adds (a case may put the host's back).
  etc("nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\ngshadow: files\nhosts: files\n");

  // nobody, as every system has it: the daemon asks the system crontab
  // which it is as nobody.
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  std::string group = "root:x:0:\nnogroup:x:65534:\n";
  if (crontab_gid_) group += "crontab:x:" + std::to_string(*crontab_gid_) + ":\n";
  std::string shadow = "root:*:20000:0:99999:7:::\n";
  for (User& u : users_) {
    u.home = w + "/home/" + u.name;
    mkdir_owned(u.home, 0700, u.uid, u.uid);
    const std::string id = std::to_string(u.uid);
    passwd += u.name + ":x:" + id + ":" + id + "::" + u.home + ":" + u.shell + "\n";
    group += u.name + ":x:" + id + ":\n";
    shadow += u.name + ":*:20000:0:99999:7:::\n";
  }
  write_file(w + "/fixture/passwd", passwd);
  write_file(w + "/fixture/group", group);
  write_file(w + "/fixture/shadow", shadow, 0640);
  for (const char* f : {"passwd", "group", "shadow"}) bind_mount(w + "/fixture/" + f, std::string("/etc/") + f);

  mount_tmpfs("/usr/local", "mode=755");
  for (const char* d : {"/usr/local/bin", "/usr/local/libexec", "/usr/local/ostrel"}) mkdir_owned(d, 0755);
  mkdir_owned(std::string(kSocketDir), 0755);
  mount_tmpfs(std::string(kSocketDir), "mode=755");
  write_file(std::string(kCommand), command, 0755);
  write_file("/usr/local/bin/scripted-ed", editor, 0755);
  // The scripted editor's control directory, shared by every user.
  mkdir_owned(w + "/editor", 0777);
  check(::symlink((w + "/editor").c_str(), "/usr/local/bin/scripted-ed.d"), "symlink", "/usr/local/bin/scripted-ed.d");

  if (kind_ == Kind::Debian) {
    mount_tmpfs("/var/spool/cron", "mode=755");
    mkdir_owned(spool_dir(), 01730, 0, crontab_gid());
  } else {
    mount_tmpfs("/var/spool/cron", "mode=700");
    // The program set-user-ID root on a file system of the Bed's (WORK's
    // tmpfs allows set-user-ID), in the place of Debian's.
    mkdir_owned(w + "/system", 0755);
    const std::string program = w + "/system/crontab";
    write_file(program, read_all(cronie_program(build_dir_)), 0700);
    check(::chown(program.c_str(), 0, 0), "chown", program);
    check(::chmod(program.c_str(), 04755), "chmod", program);
    bind_mount(program, std::string(kSystemCrontab));
  }
  mount_tmpfs("/var/tmp", "mode=1777");
}

Bed::~Bed() {
  if (daemon_ > 0) stop(SIGKILL, 5'000);
  // What the daemon said, for a case that failed.
  if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    std::string said = log();
    if (said.size() > 6'000) said = "..." + said.substr(said.size() - 6'000);
    std::fprintf(stderr, "the daemon's log:\n%s\n", said.c_str());
  }
  if (host_ns_) {
    if (::setns(host_ns_.get(), CLONE_NEWNS) != 0) std::abort();  // must never stay in the fixture's world
    if (::chdir("/") != 0) std::abort();
  }
}

const User& Bed::user(std::string_view name) const {
  for (const User& u : users_)
    if (u.name == name) return u;
  throw std::runtime_error("no fixture user " + std::string(name));
}

void Bed::spawn_daemon(std::vector<std::string> argv) {
  if (daemon_ > 0) throw std::runtime_error("the daemon already runs");
  const std::string logpath = work() + "/daemon.log";
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    std::vector<char*> args = c_list(argv);
    std::vector<std::string> env;
    std::vector<char*> envp = c_list(env);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  daemon_ = pid;
}

void Bed::start(std::vector<std::string> args) {
  std::vector<std::string> argv = {built("otwrapd/otwrapd")};
  if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) {
    argv.push_back("--state-dir");
    argv.push_back(state_dir());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  spawn_daemon(std::move(argv));
  wait_listening(10'000);
  sleep_ms(20);
}

void Bed::start_activated(std::vector<std::string> args) {
  const std::string path = work() + "/notify.sock";
  notify_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!notify_) fail("socket");
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  check(::bind(notify_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a), "bind", path);
  std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate",
                                   "-l",
                                   std::string(kSocket),
                                   "-E",
                                   "NOTIFY_SOCKET=" + path,
                                   built("otwrapd/otwrapd")};
  if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) {
    argv.push_back("--state-dir");
    argv.push_back(state_dir());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  spawn_daemon(std::move(argv));
  // The activator makes the socket with its own umask: open it to the users
  // as a socket unit's SocketMode=0666 would. It starts the daemon on the
  // first connection.
  if (!eventually([&] { return log().find("Listening on") != std::string::npos; }, 10'000))
    throw std::runtime_error("systemd-socket-activate did not listen: " + log());
  check(::chmod(std::string(kSocket).c_str(), 0666), "chmod", kSocket);
}

std::string Bed::notifications() {
  if (!notify_) return notified_;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(notify_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    notified_.append(buf, static_cast<size_t>(n));
    notified_ += '\n';
  }
  return notified_;
}

void Bed::wait_listening(int timeout_ms) {
  // Listening means: one of the daemon's own sockets is in /proc/net/unix,
  // bound to the socket path, with the listening flag. (Other tests' daemons
  // share the network namespace and the path, so the inode decides.)
  auto listening = [&] {
    std::set<std::string> mine;
    for (const std::string& t : fd_targets(daemon_))
      if (t.starts_with("socket:[")) mine.insert(t.substr(8, t.size() - 9));
    std::istringstream table(read_all("/proc/net/unix"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream f(line);
      std::string num, refs, proto, flags, type, st, inode, path;
      if (!(f >> num >> refs >> proto >> flags >> type >> st >> inode >> path)) continue;
      if (path == kSocket && mine.count(inode) && (std::stoul(flags, nullptr, 16) & 0x10000)) return true;
    }
    return false;
  };
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!listening()) {
    int st = 0;
    if (::waitpid(daemon_, &st, WNOHANG) == daemon_) {
      daemon_ = -1;
      throw std::runtime_error("the daemon ended (status " + std::to_string(status_code(st)) +
                               ") before it listened: " + log());
    }
    if (Clock::now() > until) throw std::runtime_error("the daemon did not listen in time: " + log());
    sleep_ms(5);
  }
}

int Bed::stop(int sig, int timeout_ms) {
  if (daemon_ <= 0) return -1;
  ::kill(daemon_, sig);
  std::optional<int> st = wait_for(daemon_, timeout_ms);
  if (!st) {
    ::kill(daemon_, SIGKILL);
    int ignored;
    ::waitpid(daemon_, &ignored, 0);
  }
  daemon_ = -1;
  return st ? status_code(*st) : -1;
}

std::string Bed::log() const { return read_all(work() + "/daemon.log"); }

Outcome Bed::otwrapd(std::vector<std::string> args, int timeout_ms) const {
  std::vector<std::string> argv = {built("otwrapd/otwrapd")};
  if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) {
    argv.push_back("--state-dir");
    argv.push_back(state_dir());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  static int serial = 0;
  const std::string base = work() + "/runs/root-" + std::to_string(++serial);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    std::vector<char*> a = c_list(argv);
    std::vector<std::string> env;
    std::vector<char*> envp = c_list(env);
    ::execve(a[0], a.data(), envp.data());
    ::_exit(127);
  }
  return collect(pid, base, timeout_ms);
}

Outcome Bed::run_as(const User& u, std::vector<std::string> argv, std::string_view stdin_text,
                    std::vector<std::string> env, int timeout_ms, std::string program) const {
  if (program.empty()) program = argv.at(0);
  static int serial = 0;
  const std::string base = work() + "/runs/" + u.name + "-" + std::to_string(++serial);
  write_file(base + ".in", stdin_text, 0600);
  std::vector<std::string> envv = {"PATH=/usr/bin:/bin", "HOME=" + u.home, "LOGNAME=" + u.name};
  envv.insert(envv.end(), env.begin(), env.end());
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open((base + ".in").c_str(), O_RDONLY);
    int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    become(u.uid, u.uid);
    if (::chdir(u.home.c_str()) != 0) ::_exit(126);
    std::vector<char*> a = c_list(argv);
    std::vector<char*> envp = c_list(envv);
    ::execve(program.c_str(), a.data(), envp.data());
    ::_exit(127);
  }
  return collect(pid, base, timeout_ms);
}

std::vector<UniqueFd> Bed::connect_many(uid_t uid, int n) const {
  if (n < 1 || n > 250) throw std::invalid_argument("connect_many: 1 to 250 connections");
  int sv[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), "socketpair");
  UniqueFd mine(sv[0]), theirs(sv[1]);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    mine.reset();
    become(uid, uid);
    std::vector<int> fds;
    int err = 0;
    for (int i = 0; i < n && !err; ++i) {
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, kSocket.data(), kSocket.size());
      if (s < 0 || ::connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
        err = errno;
      else
        fds.push_back(s);
    }
    const char byte = static_cast<char>(err);
    const bool sent = fds.empty() ? ::send(theirs.get(), &byte, 1, MSG_NOSIGNAL) == 1
                                  : Ostrel::FDPass::send(theirs.get(), fds, &byte, 1);
    ::_exit(sent ? 0 : 124);
  }
  theirs.reset();
  char byte = 0;
  std::vector<UniqueFd> out;
  const ssize_t got = Ostrel::FDPass::receive(mine.get(), &byte, 1, out, static_cast<std::size_t>(n));
  const int saved = errno;
  ::waitpid(pid, nullptr, 0);
  if (got != 1) Util::throw_syserr("recvmsg", "connection hand-over", got < 0 ? saved : EPROTO);
  if (byte != 0) Util::throw_syserr("connect", kSocket, static_cast<unsigned char>(byte));
  if (static_cast<int>(out.size()) != n) throw std::runtime_error("connect_many: connections lost in hand-over");
  return out;
}

UniqueFd Bed::connect_as(uid_t uid) const { return std::move(connect_many(uid, 1).front()); }

Reply Bed::exchange(uid_t uid, std::string_view bytes, int timeout_ms) const {
  UniqueFd fd = connect_as(uid);
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Reply r;
  if (write_until(fd.get(), bytes, until)) ::shutdown(fd.get(), SHUT_WR);
  int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
  return read_reply(fd.get(), std::max(left, 1));
}

std::vector<Reply> Bed::exchange_all(const std::vector<std::pair<uid_t, std::string>>& requests, int timeout_ms) const {
  std::vector<UniqueFd> fds;
  for (const auto& rq : requests) fds.push_back(connect_as(rq.first));
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (size_t i = 0; i < fds.size(); ++i)
    if (write_until(fds[i].get(), requests[i].second, until)) ::shutdown(fds[i].get(), SHUT_WR);
  const auto t0 = Clock::now();
  std::vector<Reply> out(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t open = fds.size();
  char buf[65536];
  while (open > 0 && Clock::now() < until) {
    std::vector<struct pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) {
        p.push_back({fds[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(p.data(), p.size(), std::max(left, 1)) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      size_t i = which[k];
      ssize_t n = ::recv(fds[i].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out[i].bytes.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out[i].closed = true;
        out[i].error = n < 0 ? errno : 0;
        out[i].ms = ms_since(t0);
        done[i] = true;
        --open;
      }
    }
  }
  return out;
}

std::optional<std::string> Bed::spool(std::string_view user) const {
  const std::string path = spool_path(user);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return read_all(path);
}

std::optional<std::string> Bed::text_of(std::string_view user) const {
  std::optional<std::string> file = spool(user);
  if (kind_ == Kind::Cronie || !file) return file;
  return after_header(*file);
}

std::string Bed::spool_dir() const { return kind_ == Kind::Debian ? "/var/spool/cron/crontabs" : "/var/spool/cron"; }

gid_t Bed::crontab_gid() const {
  if (!crontab_gid_) throw std::logic_error("cronie's world has no crontab group");
  return *crontab_gid_;
}

std::vector<std::string> Bed::kind_option() const {
  return {"--system-crontab-kind", kind_ == Kind::Debian ? "debian" : "cronie"};
}

std::string Bed::system_list(std::string_view name) const {
  Outcome r = run_as(user(name), {std::string(kSystemCrontab), "-l"});
  return r.status == 0 ? r.out : std::string();
}

void Bed::put_spool(std::string_view name, std::string_view content, uid_t owner, unsigned mode) const {
  const std::string path = spool_path(name);
  ::unlink(path.c_str());
  write_file(path, content, mode);
  check(::chown(path.c_str(), owner, spool_gid(owner)), "chown", path);
  check(::chmod(path.c_str(), mode), "chmod", path);
}

std::string Bed::spool_listing() const { return listing(spool_dir()); }

void Bed::overlay(const std::string& dir) const {
  std::string tag = dir;
  std::replace(tag.begin(), tag.end(), '/', '_');
  const std::string upper = work() + "/layers/" + tag + "-upper", scratch = work() + "/layers/" + tag + "-work";
  mkdir_owned(upper, 0755);
  mkdir_owned(scratch, 0755);
  check(::mount("overlay", dir.c_str(), "overlay", 0,
                ("lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + scratch).c_str()),
        "mount overlay", dir);
}

void Bed::etc(std::string_view name, std::string_view content, unsigned mode) const {
  const std::string path = "/etc/" + std::string(name);
  remove_etc(name);
  write_file(path, content, mode);
}

void Bed::remove_etc(std::string_view name) const {
  const std::string path = "/etc/" + std::string(name);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    remove_tree(path);
  } else if (::unlink(path.c_str()) != 0) {
    fail("unlink", path);
  }
}

std::vector<pid_t> Bed::descendants() const {
  std::vector<pid_t> out;
  if (daemon_ <= 0) return out;
  auto kids = children_map();
  std::vector<pid_t> todo = {daemon_};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : kids[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

std::vector<pid_t> Bed::serving(uid_t uid) const {
  std::vector<pid_t> out;
  for (pid_t p : descendants())
    if (real_uid_of(p) == uid) out.push_back(p);
  return out;
}

std::vector<pid_t> Bed::pids_of_uid(uid_t uid) {
  std::vector<pid_t> out;
  DirHandle d(::opendir("/proc"));
  if (!d) return out;
  while (struct dirent* e = ::readdir(d.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    if (real_uid_of(static_cast<pid_t>(pid)) == uid) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

int Bed::descriptors_to(std::string_view target) const {
  int n = 0;
  std::vector<pid_t> all = descendants();
  all.push_back(daemon_);
  for (pid_t p : all)
    for (const std::string& t : fd_targets(p))
      if (t == target) ++n;
  return n;
}

int Bed::daemon_descriptors() const { return static_cast<int>(fd_targets(daemon_).size()); }

std::string Bed::install(std::string_view program, std::string_view name, std::optional<unsigned> mode) const {
  const std::string to = "/usr/local/libexec/" + std::string(name);
  write_file(to, read_all(built(program)), 0700);
  check(::chown(to.c_str(), 0, program_group()), "chown", to);
  check(::chmod(to.c_str(), mode.value_or(program_mode())), "chmod", to);
  return to;
}

std::vector<std::string> Bed::descriptors_of(pid_t pid) { return fd_targets(pid); }

std::vector<std::string> Bed::environment_of(pid_t pid) {
  std::vector<std::string> out;
  std::string all = read_all("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < all.size();) {
    size_t z = all.find('\0', at);
    if (z == std::string::npos) z = all.size();
    out.push_back(all.substr(at, z - at));
    at = z + 1;
  }
  return out;
}

std::string Bed::program_of(pid_t pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Reply Bed::exchange_on(int fd, uid_t process_uid, std::string_view bytes, int timeout_ms) const {
  int p[2];
  check(::pipe2(p, O_CLOEXEC), "pipe2");
  UniqueFd r(p[0]), w(p[1]);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    r.reset();
    become(process_uid, process_uid);
    if (write_until(fd, bytes, Clock::now() + std::chrono::milliseconds(timeout_ms))) ::shutdown(fd, SHUT_WR);
    Reply got = read_reply(fd, timeout_ms);
    ::_exit(Util::write_all(w.get(), got.bytes) ? 0 : 1);
  }
  w.reset();
  Reply out = read_reply(r.get(), timeout_ms + 1'000);
  ::waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace Ostrel::Test::Otwrapd
