/*
 * Carries typed messages, some with a file descriptor, between the two ends of a local socket
 * pair, and holds the table of the order they may come in. send_message packs a fixed header and
 * the text into one packet; receive_message waits for one packet until a deadline and checks it
 * before building a Message. next_state only looks up the table: it neither sends nor receives.
 */
#include "otwrapd/Channel.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/SysError.hpp"

namespace otwrapd {

using Ostrel::Util::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// The header every message starts with; a Failure's text follows it.
struct Header {
  std::uint8_t kind;
  std::uint8_t function;
  std::uint8_t outcome;
  std::uint8_t stopped;
  std::uint32_t text_size;
  std::uint64_t bytes_in;
  std::uint64_t bytes_out;
};

// A time already past gives 0, since poll takes a negative timeout as no limit; the cap keeps a
// far deadline within int.
int ms_until(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

bool valid_kind(std::uint8_t k) {
  return k >= static_cast<std::uint8_t>(Kind::RequestRead) && k <= static_cast<std::uint8_t>(Kind::Conflict);
}

}  // namespace

// Nothing returned means the message is not allowed in this state. A Save goes Reading, Locking,
// Running, Answering, Done; other functions go from Locking to Fetching, then Done. Answered may
// end a request early from Reading or Locking, but not from Running, where RunEnded must come
// first.
std::optional<State> next_state(State state, Kind kind, Function function) {
  switch (kind) {
    case Kind::RequestRead:
      if (state == State::Reading && function != Function::None) return State::Locking;
      return std::nullopt;
    case Kind::Locked:
      if (state != State::Locking) return std::nullopt;
      return function == Function::Save ? State::Running : State::Fetching;
    case Kind::RunEnded:
      if (state == State::Running && function == Function::Save) return State::Answering;
      return std::nullopt;
    case Kind::Answered:
      if (state == State::Reading || state == State::Locking || state == State::Fetching || state == State::Answering)
        return State::Done;
      return std::nullopt;
    case Kind::SpoolFile:
    case Kind::NoCrontab:
    case Kind::Go:
    case Kind::Proceed:
    case Kind::Failure:
    case Kind::Conflict: break;
  }
  return std::nullopt;
}

// SOCK_SEQPACKET keeps packet boundaries, so one receive never yields half a message or two joined
// ones.
ChannelPair open_channel() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    Ostrel::Util::throw_syserr("socketpair", "", errno);
  return {UniqueFd(pair[0]), UniqueFd(pair[1])};
}

bool send_message(int channel, const Message& m) {
  // Longer text is cut without an error, which keeps the copy below within buf.
  const std::string_view text = std::string_view(m.text).substr(0, MAX_MESSAGE_TEXT);
  const Header h{static_cast<std::uint8_t>(m.kind),
                 static_cast<std::uint8_t>(m.function),
                 static_cast<std::uint8_t>(m.outcome),
                 static_cast<std::uint8_t>(m.stopped ? 1 : 0),
                 static_cast<std::uint32_t>(text.size()),
                 m.bytes_in,
                 m.bytes_out};
  char buf[sizeof(Header) + MAX_MESSAGE_TEXT];
  std::memcpy(buf, &h, sizeof h);
  std::memcpy(buf + sizeof h, text.data(), text.size());
  const std::size_t size = sizeof h + text.size();
  if (m.fd) return Ostrel::FDPass::send(channel, m.fd.get(), buf, size, MSG_DONTWAIT);
  for (;;) {
    // MSG_DONTWAIT makes a full socket return false instead of blocking; MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(channel, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// A timeout, a closed peer and a malformed packet all return nothing, so the caller cannot tell
// them apart.
std::optional<Message> receive_message(int channel, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p = {channel, POLLIN, 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[sizeof(Header) + MAX_MESSAGE_TEXT];
    std::vector<UniqueFd> fds;
    const ssize_t got = Ostrel::FDPass::receive(channel, buf, sizeof buf, fds, 1, MSG_DONTWAIT);
    // Back to poll: the deadline is absolute, so a retry does not extend the wait.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < static_cast<ssize_t>(sizeof(Header))) return std::nullopt;
    Header h;
    std::memcpy(&h, buf, sizeof h);
    const std::optional<Function> function = function_from(h.function);
    const std::optional<Outcome> outcome = outcome_from(h.outcome);
    // The size must match exactly: a header announcing 5 bytes of text needs sizeof h + 5
    // received, so the assign below reads only bytes that arrived.
    if (!valid_kind(h.kind) || !function || !outcome || h.stopped > 1 ||
        static_cast<std::size_t>(got) != sizeof h + h.text_size)
      return std::nullopt;
    Message m;
    m.kind = static_cast<Kind>(h.kind);
    m.function = *function;
    m.outcome = *outcome;
    m.stopped = h.stopped == 1;
    m.bytes_in = h.bytes_in;
    m.bytes_out = h.bytes_out;
    m.text.assign(buf + sizeof h, h.text_size);
    if (m.kind == Kind::SpoolFile) {
      if (fds.size() != 1) return std::nullopt;
      m.fd = std::move(fds.front());
    }
    return m;
  }
}

}  // namespace otwrapd
