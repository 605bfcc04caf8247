// The scripted daemon's serving loop (see ScriptedDaemon.hpp). Signals are
// blocked except inside ppoll(), so a SIGTERM either interrupts the wait for
// the next connection or is seen right after the current one: no race, and
// a connection that was accepted into the backlog before the signal is
// still served.
#include "tests/support/ScriptedDaemon.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "tests/support/FixtureDir.hpp"

namespace Ostrel::Test {

namespace {

namespace Protocol = Ostrel::Wrap::Protocol;
using Ostrel::Util::syserr;
using Ostrel::Util::UniqueFd;

volatile sig_atomic_t stop_requested = 0;
extern "C" void on_stop_signal(int) { stop_requested = 1; }

void say(const std::string& text) { Util::write_all(STDERR_FILENO, "otwrapd_script: " + text + "\n"); }

std::optional<std::string> read_if_present(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  if (Util::read_all(fd.get(), out) != 0) return std::nullopt;
  return out;
}

bool write_file(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !Util::write_all(fd.get(), bytes) || fd.close() != 0) {
    say(syserr("write", tmp, errno));
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    say(syserr("rename", path, errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

struct Received {
  std::string bytes;
  std::optional<ScriptedDaemon::PassedFd> fd;
};

// Reads the request to end of input, noting a descriptor passed on the way.
// Read by hand rather than with Protocol::read_request_bytes: the tests look
// at the bytes as they came (the descriptor's byte included) and at the
// passed descriptor itself.
Received receive(int conn) {
  Received r;
  char buf[65536];
  for (;;) {
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(syserr("recvmsg", "", errno));
      return r;
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        struct stat st {};
        if (!r.fd && ::fstat(fd, &st) == 0)
          r.fd = ScriptedDaemon::PassedFd{static_cast<long>(r.bytes.size()), st.st_dev, st.st_ino};
        ::close(fd);
      }
    }
    if (n == 0) return r;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// The minimal crontab daemon of store mode: the request read as a daemon
// reads it, the answer one of the protocol's records.
std::string store_answer(const Received& req, const std::string& store) {
  std::string wire = req.bytes;
  if (req.fd && req.fd->offset == 0 && !wire.empty() && wire.front() == Protocol::FDPASS_BYTE) wire.erase(0, 1);
  Protocol::Request request;
  try {
    request = Protocol::parse_request(std::move(wire));
  } catch (const Protocol::RequestError& e) {
    return Protocol::encode_answer(Protocol::failure_record(e.what()));
  }
  const std::string function = request.function.value_or("");
  if (function == Protocol::FETCH_FUNCTION)
    return Protocol::encode_answer(Protocol::crontab_record("OK", read_if_present(store).value_or("")));
  if (function == Protocol::SAVE_FUNCTION) {
    const boost::json::value* crontab =
        request.data.is_object() ? request.data.get_object().if_contains(Protocol::KEY_CRONTAB) : nullptr;
    if (!crontab || !crontab->is_string())
      return Protocol::encode_answer(Protocol::refused_install_record("OK", "no crontab in the request"));
    if (!write_file(store, std::string_view(crontab->get_string())))
      return Protocol::encode_answer(Protocol::refused_install_record("OK", "cannot store the crontab"));
    return Protocol::encode_answer(Protocol::installed_record("crontab installed"));
  }
  return Protocol::encode_answer(Protocol::failure_record("unknown function '" + function + "'"));
}

void record(const DaemonConfig& config, int n, const Received& req) {
  if (!config.record_dir) return;
  const std::string base = *config.record_dir + "/";
  if (req.fd) {
    write_file(base + "fd-" + std::to_string(n), std::to_string(req.fd->offset) + " " + std::to_string(req.fd->dev) +
                                                     " " + std::to_string(req.fd->ino) + "\n");
  }
  write_file(base + "request-" + std::to_string(n), req.bytes);
}

// Signals by the names the answer forms use.
int signal_named(std::string_view name) {
  if (name == "HUP") return SIGHUP;
  if (name == "INT") return SIGINT;
  if (name == "QUIT") return SIGQUIT;
  if (name == "TERM") return SIGTERM;
  if (name == "PIPE") return SIGPIPE;
  return 0;
}

// The signal mask of the waits below: the stop signals delivered.
sigset_t g_wait_mask;

// Waits ms milliseconds, or less when the daemon is asked to stop; false then.
bool pause_ms(long ms) {
  struct timespec end {};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += ms / 1000;
  end.tv_nsec += (ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    ++end.tv_sec;
    end.tv_nsec -= 1000000000L;
  }
  while (!stop_requested) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
    if (left <= 0) return true;
    const struct timespec wait { static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL) };
    ::ppoll(nullptr, 0, &wait, &g_wait_mask);
  }
  return false;
}

void wait_until_stopped() {
  while (!stop_requested) ::ppoll(nullptr, 0, nullptr, &g_wait_mask);
}

// The process on the other end of a connection.
pid_t peer_pid(int conn) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

// Whether pid is blocked reading its standard input, by its current system
// call (the first two fields of /proc/PID/syscall: the call number, then
// its first argument).
bool waits_on_stdin(pid_t pid) {
  const std::optional<std::string> call = read_if_present("/proc/" + std::to_string(pid) + "/syscall");
  return call && call->rfind(std::to_string(SYS_read) + " 0x0 ", 0) == 0;
}

// The bytes of a "=TEXT" or "@FILE" form; nothing (after a message) when
// the file cannot be read.
std::optional<std::string> answer_bytes(std::string_view form) {
  if (form.front() == '=') return std::string(form.substr(1));
  const std::string path(form.substr(1));
  auto bytes = read_if_present(path);
  if (!bytes) say(syserr("open", path, errno));
  return bytes;
}

// Splits "HEAD:REST" off a form; false when there is no colon.
bool split_field(std::string_view& form, std::string_view& head) {
  const std::size_t colon = form.find(':');
  if (colon == std::string_view::npos) return false;
  head = form.substr(0, colon);
  form.remove_prefix(colon + 1);
  return true;
}

long number(std::string_view digits) { return std::stol(std::string(digits)); }

// Serves one connection whose request has been read, as form says. The
// client may be gone at any point (a nowait request, a signalled client):
// that is not this daemon's failure, and SIGPIPE is ignored here.
void serve_form(std::string_view form, int conn) {
  std::string_view field;
  if (form == "close") return;
  if (form == "stall") return wait_until_stopped();
  if (form.rfind("delay:", 0) == 0) {
    form.remove_prefix(6);
    split_field(form, field);
    pause_ms(number(field));  // cut short when stopping: the answer still goes
    return serve_form(form, conn);
  }
  if (form.rfind("signal:", 0) == 0) {
    form.remove_prefix(7);
    split_field(form, field);
    ::kill(peer_pid(conn), signal_named(field));
    return serve_form(form, conn);
  }
  if (form.rfind("signal-at-input:", 0) == 0) {
    form.remove_prefix(16);
    split_field(form, field);
    const pid_t pid = peer_pid(conn);
    serve_form(form, conn);
    ::shutdown(conn, SHUT_RDWR);  // the client sees the end of the answer now
    for (int waited = 0; waited < 10000 && !waits_on_stdin(pid); waited += 5)
      if (!pause_ms(5)) return;
    ::kill(pid, signal_named(field));
    return;
  }
  if (form.rfind("hold:", 0) == 0) {
    form.remove_prefix(5);
    serve_form(form, conn);
    return wait_until_stopped();
  }
  if (form.rfind("trickle:", 0) == 0) {
    form.remove_prefix(8);
    std::string_view ms;
    split_field(form, field);
    split_field(form, ms);
    const std::optional<std::string> answer = answer_bytes(form);
    if (!answer) return;
    const std::size_t step = static_cast<std::size_t>(number(field));
    for (std::size_t at = 0; at < answer->size(); at += step) {
      if (at > 0 && !pause_ms(number(ms))) return;
      if (!Util::write_all(conn, std::string_view(*answer).substr(at, step))) return;
    }
    return;
  }
  if (const std::optional<std::string> answer = answer_bytes(form)) Util::write_all(conn, *answer);
}

void serve_connection(const DaemonConfig& config, int n, int conn) {
  std::string_view script;
  if (!config.answers.empty())
    script = config.answers[std::min<std::size_t>(static_cast<std::size_t>(n), config.answers.size()) - 1];
  if (script == "early-close") {
    record(config, n, Received{});
    return;
  }
  if (script == "deaf") {
    record(config, n, Received{});
    return wait_until_stopped();
  }
  Received req = receive(conn);
  record(config, n, req);
  if (config.answers.empty()) {
    Util::write_all(conn, store_answer(req, *config.store));
    return;
  }
  serve_form(script, conn);
}

bool digits_only(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The forms after the connection's first word: an answer ("=TEXT",
// "@FILE"), "close", "stall", or one of the prefixed forms around another.
bool valid_form(std::string_view a) {
  if (a == "close" || a == "stall") return true;
  std::string_view field;
  for (std::string_view prefix : {"delay:", "signal:", "signal-at-input:"}) {
    if (a.rfind(prefix, 0) != 0) continue;
    a.remove_prefix(prefix.size());
    if (!split_field(a, field)) return false;
    if (prefix == "delay:" ? !digits_only(field) : signal_named(field) == 0) return false;
    return valid_form(a);
  }
  if (a.rfind("hold:", 0) == 0) return valid_form(a.substr(5));
  if (a.rfind("trickle:", 0) == 0) {
    a.remove_prefix(8);
    std::string_view ms;
    if (!split_field(a, field) || !split_field(a, ms) || !digits_only(field) || number(field) == 0 || !digits_only(ms))
      return false;
    return !a.empty() && (a.front() == '=' || (a.front() == '@' && a.size() > 1));
  }
  return !a.empty() && (a.front() == '=' || (a.front() == '@' && a.size() > 1));
}

bool valid_answer(std::string_view a) { return a == "early-close" || a == "deaf" || valid_form(a); }

}  // namespace

std::optional<std::string> check_config(const DaemonConfig& config) {
  if (config.socket_path.empty()) return "no --socket given";
  if (config.socket_path.size() >= sizeof(sockaddr_un::sun_path)) return "socket path too long: " + config.socket_path;
  if (config.answers.empty() && !config.store) return "neither an answer nor --store given";
  for (const std::string& a : config.answers)
    if (!valid_answer(a)) return "bad answer form: " + a;
  return std::nullopt;
}

int serve_daemon(const DaemonConfig& config, int ready_fd) {
  if (auto problem = check_config(config)) {
    say(*problem);
    return 2;
  }
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &old);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  g_wait_mask = old;
  sigdelset(&g_wait_mask, SIGTERM);
  sigdelset(&g_wait_mask, SIGINT);

  struct stat st {};
  if (::lstat(config.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      say(config.socket_path + " exists and is not a socket");
      return 1;
    }
    ::unlink(config.socket_path.c_str());
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    say(syserr("socket", "", errno));
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, config.socket_path.data(), config.socket_path.size());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say(syserr("bind", config.socket_path, errno));
    return 1;
  }
  if (::listen(listener.get(), 64) != 0) {
    say(syserr("listen", config.socket_path, errno));
    return 1;
  }
  if (!Util::write_all(ready_fd, "ready\n")) {
    say(syserr("write", "ready", errno));
    return 1;
  }

  int n = 0;
  for (;;) {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      // Blocking from here on: the connection is served to its end.
      serve_connection(config, ++n, conn.get());
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      say(syserr("accept", config.socket_path, errno));
      return 1;
    }
    if (stop_requested) break;  // the backlog is empty: done
    pollfd p{listener.get(), POLLIN, 0};
    ::ppoll(&p, 1, nullptr, &g_wait_mask);
  }
  ::unlink(config.socket_path.c_str());
  return 0;
}

// --- the forked in-process helper ------------------------------------------

ScriptedDaemon::ScriptedDaemon(std::vector<std::string> answers, std::optional<std::string> store) {
  char tmpl[] = "/tmp/ostrel-otwrapd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error(syserr("mkdtemp", tmpl, errno));
  dir_ = tmpl;
  socket_path_ = dir_ + "/otwrapd.sock";
  record_dir_ = dir_ + "/requests";
  if (::mkdir(record_dir_.c_str(), 0700) != 0) throw std::runtime_error(syserr("mkdir", record_dir_, errno));
  DaemonConfig config{socket_path_, record_dir_, std::move(store), std::move(answers)};
  if (auto problem = check_config(config)) {
    remove_tree(dir_);
    throw std::invalid_argument("ScriptedDaemon: " + *problem);
  }

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error(syserr("pipe2", "", errno));
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(syserr("fork", "", errno));
  if (pid_ == 0) {
    rd.reset();
    const int status = serve_daemon(config, wr.get());
    ::_exit(status);
  }
  wr.reset();
  char buf[6];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::read(rd.get(), buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != sizeof buf || std::string_view(buf, got) != "ready\n") {
    stop();
    remove_tree(dir_);
    throw std::runtime_error("ScriptedDaemon: the daemon did not start");
  }
}

ScriptedDaemon::~ScriptedDaemon() {
  stop();
  remove_tree(dir_);
}

void ScriptedDaemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<std::string> ScriptedDaemon::request(int n) const {
  return read_if_present(record_dir_ + "/request-" + std::to_string(n));
}

std::optional<ScriptedDaemon::PassedFd> ScriptedDaemon::passed_fd(int n) const {
  auto text = read_if_present(record_dir_ + "/fd-" + std::to_string(n));
  if (!text) return std::nullopt;
  PassedFd p{};
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(text->c_str(), "%ld %llu %llu", &p.offset, &dev, &ino) != 3) return std::nullopt;
  p.dev = static_cast<dev_t>(dev);
  p.ino = static_cast<ino_t>(ino);
  return p;
}

}  // namespace Ostrel::Test
