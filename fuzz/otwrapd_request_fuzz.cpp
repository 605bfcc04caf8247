// The daemon's readers of a caller's bytes: the request as the caller's
// process reads it off its connection (size limit, closing text, record
// checks, passed-descriptor byte), and the two readers of files the caller
// wrote: the spool file's header skip and the cron.allow line rule. The
// input's first byte picks the reader.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Ostrel/Util/WriteAll.hpp"
#include "otwrapd/AllowDeny.hpp"
#include "otwrapd/Request.hpp"
#include "otwrapd/Spool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
      // Small inputs fit the socket buffer, so one thread writes and reads.
      if (text.size() > 100000) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
      }
      (void)Ostrel::Util::write_all(fds[0], text);
      ::shutdown(fds[0], SHUT_WR);
      (void)otwrapd::read_crontab_request(fds[1], 4096, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      ::close(fds[0]);
      ::close(fds[1]);
      break;
    }
    case 1: {
      const std::string_view rest = otwrapd::skip_header(text, 3);
      if (rest.size() > text.size() || text.substr(text.size() - rest.size()) != rest) std::abort();
      break;
    }
    case 2:
      (void)otwrapd::listed(text, "alice");
      (void)otwrapd::listed(text, "alice", otwrapd::CrontabKind::Cronie);
      break;
  }
  return 0;
}
