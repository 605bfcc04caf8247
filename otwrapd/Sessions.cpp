/*
 * Keeps, in one small binary file per user, which crontab revision each process was last given. A
 * Peer comes first, pairing a pid with a start time. remember then loads the records, picks a
 * place, replaces or appends there and stores the whole list again, while recalled loads and
 * searches without writing. Nothing here takes the user's lock, so the caller must hold it across
 * the whole load and store.
 */
#include "otwrapd/Sessions.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace otwrapd {

using Ostrel::Util::throw_syserr;
using Ostrel::Util::UniqueFd;

namespace {

// Linux 6.5; older kernels' headers do not name it.
constexpr int PEER_PIDFD = 77;
constexpr const char* RECORDS_FILE = ".sessions";

// Starts after the last ')', at field 3, and drops one field per turn, so 19 turns leave the text
// at field 22. The search begins at index 1 because the text itself starts with a space. Too few
// fields, or no number there, gives nothing.
std::optional<std::uint64_t> field_22(std::string_view stat) {
  // "PID (COMM) STATE PPID ...": the name may hold anything, the last ')' ends it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p == rest.data()) return std::nullopt;
  return n;
}

bool same_process(const Record& r, const Peer& peer) {
  return peer.start && r.pid == static_cast<std::int32_t>(peer.pid) && r.start == *peer.start;
}

// A record aged 86399 seconds still counts, one aged 86400 does not. Revision 0 and a time ahead
// of now, as after the clock is set back, also rule it out.
bool current(const Record& r, std::time_t now) { return r.revision != 0 && now - r.at < RECORD_LIFE && r.at <= now; }

}  // namespace

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return field_22(std::string_view(buf, static_cast<std::size_t>(n)));
}

UniqueFd peer_pidfd(int conn) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(conn, SOL_SOCKET, PEER_PIDFD, &pidfd, &len) != 0) return UniqueFd();
  return UniqueFd(pidfd);
}

Peer peer_by_pid(pid_t pid) { return Peer{pid, pid > 0 ? start_time_of(pid) : std::nullopt}; }

Peer peer_through(pid_t pid, int pidfd) {
  Peer peer{pid, std::nullopt};
  if (pid <= 0) return peer;
  const std::optional<std::uint64_t> start = start_time_of(pid);
  // The order matters: signal 0 delivers nothing and succeeds only while the process exists, so
  // success after the read shows that the pid was still its own when the start time was read.
  if (start && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) peer.start = start;
  return peer;
}

std::uint64_t revision_of(const std::optional<std::string_view>& file) {
  if (!file) return 1;  // no crontab
  // FNV-1a, 64 bits, over the size and the bytes: a change by any road
  // changes it (this guards the user's own edits; nobody gains by a
  // collision).
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (std::size_t size = file->size(), i = 0; i < 8; ++i, size >>= 8) mix(static_cast<unsigned char>(size));
  for (char c : *file) mix(static_cast<unsigned char>(c));
  // 1 stands for no crontab and 0 for a record that does not count, so a digest of 0 becomes 2 and
  // 1 becomes 3.
  return h < 2 ? h + 2 : h;
}

std::size_t place_for(const std::vector<Record>& records, const Peer& peer, std::time_t now,
                      const std::function<bool(const Record&)>& alive, bool* dropped_live) {
  if (dropped_live) *dropped_live = false;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (same_process(records[i], peer)) return i;
  if (records.size() < RECORDS) return records.size();
  // Reached only when the list is full; alive, a /proc read in remember, is asked only about
  // records not yet out of date.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!current(records[i], now) || !alive(records[i])) return i;
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < records.size(); ++i)
    if (records[i].at < records[oldest].at) oldest = i;
  if (dropped_live) *dropped_live = true;
  return oldest;
}

std::optional<std::uint64_t> recorded(const std::vector<Record>& records, const Peer& peer, std::time_t now) {
  for (const Record& r : records)
    if (same_process(r, peer) && current(r, now)) return r.revision;
  return std::nullopt;
}

std::vector<Record> read_records(const Dir& user) {
  std::vector<Record> out;
  UniqueFd fd(::openat(user.fd.get(), RECORDS_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return out;
    throw_syserr("open", user.path + "/" + RECORDS_FILE, errno);
  }
  Record buf[RECORDS];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n < 0) throw_syserr("read", user.path + "/" + RECORDS_FILE, errno);
  // A record takes 32 bytes, and the division drops an incomplete one at the end: 70 bytes give
  // two records.
  out.assign(buf, buf + static_cast<std::size_t>(n) / sizeof(Record));
  return out;
}

void write_records(const Dir& user, const std::vector<Record>& records) {
  const std::string path = user.path + "/" + RECORDS_FILE;
  UniqueFd fd(::openat(user.fd.get(), RECORDS_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_syserr("open", path, errno);
  const std::size_t size = records.size() * sizeof(Record);
  if (::pwrite(fd.get(), records.data(), size, 0) != static_cast<ssize_t>(size)) throw_syserr("write", path, errno);
  // Cuts off what a longer earlier file held past the new records, which would otherwise be read
  // back as records.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw_syserr("ftruncate", path, errno);
}

bool remember(const Dir& user, const Peer& peer, std::uint64_t revision) {
  if (!peer.start) return false;
  std::vector<Record> records = read_records(user);
  const std::time_t now = ::time(nullptr);
  bool dropped_live = false;
  // An ended process yields no start time and a reused pid another one; both compare unequal to
  // r.start, so the record may be replaced.
  const std::size_t at = place_for(
      records, peer, now, [](const Record& r) { return start_time_of(r.pid) == r.start; }, &dropped_live);
  const Record mine{static_cast<std::int32_t>(peer.pid), 0, *peer.start, revision, now};
  if (at == records.size())
    records.push_back(mine);
  else
    records[at] = mine;
  write_records(user, records);
  return dropped_live;
}

std::optional<std::uint64_t> recalled(const Dir& user, const Peer& peer) {
  if (!peer.start) return std::nullopt;
  return recorded(read_records(user), peer, ::time(nullptr));
}

}  // namespace otwrapd
