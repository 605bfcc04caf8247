// Peak memory of a huge daemon answer, as ratios to the answer's size: a
// fetch answer holding a crontab of about 100 MiB, and 100 MiB of text that
// is not JSON. Each case runs in a process of its own (the worker), forked
// by a small measuring process that waits for it and reads the worker's
// peak resident set with getrusage(RUSAGE_CHILDREN); this process forks
// while it is small, so nothing of its own is counted. The scripted daemon
// (otwrapd_script, a process of its own) serves the answers.
//
// Rows:
//   floor         a bare exchange: connect, send, read the answer into one
//                 buffer (about 1x: the answer must be held once)
//   client        Wrap::_send_otwrapd_request_at, to the record
//   command fetch crontab::_get_crontab_text_at, to the crontab text the
//                 command keeps (the goal: at most 2x)
//   not JSON      the client on the text that is not JSON, to its failure
//   base          the client on a tiny answer: what a worker costs anyway
//
//   build/bench/answer_memory_bench [--mib=N]     (default 100)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Wrap.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "bench/ScriptedDaemon.hpp"
#include "bin/Crontab.hpp"

namespace {

namespace Protocol = Ostrel::Wrap::Protocol;

std::string g_dir;

bool write_file(const std::string& path, const std::function<void(int)>& fill) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fill(fd);
  return ::close(fd) == 0;
}

// A fetch answer whose crontab (lines of 48 bytes, each line feed escaped)
// brings the answer to about mib MiB; its size.
std::size_t write_fetch_answer(const std::string& path, std::size_t mib) {
  std::size_t size = 0;
  write_file(path, [&](int fd) {
    const std::string head = R"({"status":1,"statusmsg":"OK","data":{"crontab":")";
    const std::string tail = R"("}})";
    const std::string line = "*/5 * * * * /usr/local/bin/nightly-job --quiet\\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    Ostrel::Util::write_all(fd, head);
    size = head.size();
    while (size + block.size() + tail.size() <= mib << 20) {
      Ostrel::Util::write_all(fd, block);
      size += block.size();
    }
    while (size + line.size() + tail.size() <= mib << 20) {
      Ostrel::Util::write_all(fd, line);
      size += line.size();
    }
    Ostrel::Util::write_all(fd, tail);
    size += tail.size();
  });
  return size;
}

std::size_t write_not_json(const std::string& path, std::size_t mib) {
  write_file(path, [&](int fd) {
    std::string block = "<html><body>Service Unavailable</body></html>\n";
    while (block.size() < (1 << 20)) block += block;
    block.resize(1 << 20);
    for (std::size_t i = 0; i < mib; ++i) Ostrel::Util::write_all(fd, block);
  });
  return mib << 20;
}

Ostrel::Wrap::Options fetch_options() {
  return {.namespace_ = std::string(Protocol::CRON_NAMESPACE),
          .module = std::string(Protocol::CRON_MODULE),
          .function = std::string(Protocol::FETCH_FUNCTION),
          .env = boost::json::object{}};
}

// The peak resident set in KiB of work run in a worker process, or -1.
long peak_kib(const std::function<int()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t measurer = ::fork();
  if (measurer == 0) {
    ::close(pipe_fds[0]);
    const pid_t worker = ::fork();
    if (worker == 0) ::_exit(work());
    int status = 0;
    ::waitpid(worker, &status, 0);
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long kib = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
    if (::write(pipe_fds[1], &kib, sizeof kib) != sizeof kib) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long kib = -1;
  if (::read(pipe_fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(pipe_fds[0]);
  ::waitpid(measurer, nullptr, 0);
  return kib;
}

int bare_exchange(const std::string& socket, std::size_t size) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const std::string request = Protocol::encode_request({.function = std::string(Protocol::FETCH_FUNCTION)});
  Ostrel::Util::write_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::vector<char> buf(size + 1);  // one buffer the size of the answer
  std::size_t got = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data() + got, buf.size() - got)) > 0) got += static_cast<std::size_t>(n);
  return got == size ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 100;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = static_cast<std::size_t>(std::atol(argv[i] + 6));
  char tmpl[] = "/tmp/ostrel-answer-memory-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  const std::size_t json_size = write_fetch_answer(g_dir + "/fetch.json", mib);
  const std::size_t text_size = write_not_json(g_dir + "/not-json.txt", mib);
  const std::string big = g_dir + "/big.sock", text = g_dir + "/text.sock", tiny = g_dir + "/tiny.sock";
  const pid_t daemons[] = {
      start_scripted_daemon(big, "@" + g_dir + "/fetch.json"),
      start_scripted_daemon(text, "@" + g_dir + "/not-json.txt"),
      start_scripted_daemon(tiny, "=" + Protocol::encode_answer(Protocol::crontab_record("OK", "x\n")))};
  int status = 0;
  for (pid_t d : daemons)
    if (d < 0) {
      std::fprintf(stderr, "answer_memory_bench: cannot start %s/otwrapd_script\n", OSTREL_BUILD_DIR);
      status = 1;
    }

  if (status == 0) {
    const crontab::Run run{.program_name = "crontab", .args = {}, .username = "", .crontab_text = ""};
    const long base = peak_kib(
        [&] { return Ostrel::Wrap::_send_otwrapd_request_at(fetch_options(), tiny).contains("status") ? 0 : 1; });
    struct Row {
      const char* name;
      std::size_t size;
      std::function<int()> work;
    };
    const Row rows[] = {
        {"floor: bare read", json_size, [&] { return bare_exchange(big, json_size); }},
        {"client: answer to record", json_size,
         [&] { return Ostrel::Wrap::_send_otwrapd_request_at(fetch_options(), big).contains("response_ref") ? 0 : 1; }},
        {"command fetch: to the crontab text", json_size,
         [&] { return crontab::_get_crontab_text_at(run, big).ok ? 0 : 1; }},
        {"not JSON: to the failure", text_size,
         [&] {
           try {
             Ostrel::Wrap::_send_otwrapd_request_at(fetch_options(), text);
           } catch (const std::exception&) {
             return 0;
           }
           return 1;
         }},
    };
    std::printf("answer %.1f MiB (JSON), %.1f MiB (not JSON); a worker's own base: %ld KiB\n",
                static_cast<double>(json_size) / (1 << 20), static_cast<double>(text_size) / (1 << 20), base);
    std::printf("%-38s %12s %10s %16s\n", "case", "peak KiB", "ratio", "ratio less base");
    for (const Row& r : rows) {
      const long kib = peak_kib(r.work);
      if (kib < 0) {
        std::printf("%-38s failed\n", r.name);
        status = 1;
        continue;
      }
      const double size_kib = static_cast<double>(r.size) / 1024.0;
      std::printf("%-38s %12ld %9.2fx %15.2fx\n", r.name, kib, static_cast<double>(kib) / size_kib,
                  static_cast<double>(kib - base) / size_kib);
    }
    std::printf("goal: command fetch <= 2x; not JSON: one copy (about 1x)\n");
  }
  for (pid_t d : daemons)
    if (d > 0) {
      ::kill(d, SIGTERM);
      ::waitpid(d, nullptr, 0);
    }
  ::unlink((g_dir + "/fetch.json").c_str());
  ::unlink((g_dir + "/not-json.txt").c_str());
  ::rmdir(g_dir.c_str());
  return status;
}
