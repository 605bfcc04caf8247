// The wrapper-daemon client: connection, one exchange, and the outcome
// handling that turns whatever came back into one result record.
//
// Broken pipe: the request is written with send(MSG_NOSIGNAL), so a daemon
// that has closed its end gives EPIPE, which clears the exchange's sent flag.
// Writes that cannot take that flag (descriptor passing, the stream copy to
// an arbitrary descriptor) are covered by a SIGPIPE handler that clears the
// same flag; it is installed for the exchange only and the previous
// disposition is restored on every path, exceptions included.
//
// Stuck daemons: the socket is non-blocking, and every wait for it (the
// connect against a full backlog, a write that does not fit, the answer)
// is a poll bounded by the inactivity deadline (Progress below), renewed by
// headway only. A daemon that never answers, trickles, never reads, never
// closes, or a listener that never accepts, ends the request with the
// timeout record instead of hanging the command.
//
// The answer is read into a JSON string, decoded in place and moved into
// the record as response_ref, so a huge answer is held once and its decoded
// strings once beside it (about twice its size at the peak); an answer that
// is not JSON fails without a second copy. A warning or failure text that quotes the
// answer quotes at most Util::EXCERPT_BYTES of it, with its full size; the
// logger escapes what it writes.
#include "Ostrel/Wrap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "Ostrel/Autodie.hpp"
#include "Ostrel/Debug.hpp"
#include "Ostrel/FDPass.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/Socket/UNIX/Micro.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/Escape.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/VovirBin/Serializer.hpp"
#include "Ostrel/VovirBin/Utils/Exit.hpp"
#include "Ostrel/Wrap/Protocol.hpp"

namespace Ostrel {

std::optional<std::string>& context() {
  static std::optional<std::string> current;
  return current;
}

}  // namespace Ostrel

namespace Ostrel::Wrap {

namespace {

namespace json = boost::json;
using Util::syserr;
using Util::UniqueFd;

// ---- Fixed texts.
constexpr std::string_view kConnectLeadIn = "Cannot reach otwrapd: connect(";
constexpr std::string_view kConnectSeparator = "): ";
constexpr std::string_view kRequestTraceLeadIn = "Ostrel::Wrap request to otwrapd: ";
constexpr std::string_view kResponseTraceLeadIn = "Ostrel::Wrap response of otwrapd: ";
constexpr std::string_view kTraceEnd = "\n\n";
constexpr std::string_view kLogLeadIn = "otwrapd request failed: ";
constexpr std::string_view kBrokenBeforeAnswer =
    "otwrapd closed the connection before the request was sent, and gave no answer";
constexpr std::string_view kBrokenWithAnswer =
    "otwrapd closed the connection before the request was sent; decoding its answer anyway";
constexpr std::string_view kErrorAsTextDefault = "unknown error";
constexpr std::string_view kRecordDefault = "otwrapd reported an error";
constexpr std::string_view kCredentialKeys[] = {"REMOTE_PASSWORD", "HTTP_COOKIE", "ot_security_token",
                                                "OTRESELLERSESSION", "OTRESELLERSESSIONKEY"};

// ---- Process-wide state.
// Written by the SIGPIPE handler; one exchange at a time (single thread).
volatile sig_atomic_t g_sent = 1;
extern "C" void on_sigpipe(int) { g_sent = 0; }

using Util::ErrnoGuard;

std::chrono::milliseconds g_timeout = INACTIVITY_TIMEOUT;

// The inactivity deadline of one phase of an exchange.
class Progress {
 public:
  Progress() { renew(); }

  // Headway: the deadline starts again.
  void renew() {
    pending_ = 0;
    until_ = std::chrono::steady_clock::now() + g_timeout;
  }
  // n bytes moved: headway once PROGRESS_BYTES have moved since the last.
  void moved(std::size_t n) {
    pending_ += n;
    if (pending_ >= PROGRESS_BYTES) renew();
  }
  std::chrono::steady_clock::time_point deadline() const { return until_; }

  // Waits until fd is ready for events (or has an error to report); false
  // when the deadline passed first.
  bool wait(int fd, short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // the call that follows reports it
    }
  }

 private:
  std::size_t pending_ = 0;
  std::chrono::steady_clock::time_point until_;
};

// Installs the broken-pipe handler for one exchange and puts the previous
// disposition back when the exchange ends, however it ends.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    g_sent = 1;
    struct sigaction sa {};
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGPIPE, &sa, &previous_) == 0;
  }
  ~SigpipeGuard() {
    ErrnoGuard keep;
    if (installed_) ::sigaction(SIGPIPE, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// A warning of the transport, straight to standard error.
void warn_stderr(std::string_view text) {
  ErrnoGuard keep;
  std::string line(text);
  line += '\n';
  Util::write_all(STDERR_FILENO, line);
}

// A trace goes to standard error in one unbuffered write.
void trace(std::string_view lead_in, std::string_view body) {
  ErrnoGuard keep;
  std::string text;
  text.reserve(lead_in.size() + body.size() + kTraceEnd.size());
  text += lead_in;
  text += body;
  text += kTraceEnd;
  Util::write_all(STDERR_FILENO, text);  // a trace that cannot be written is not worth a second report
}

const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

bool member_true(const json::object& o, std::string_view key) { return Protocol::truthy(member(o, key)); }

std::string member_text(const json::object& o, std::string_view key) { return Protocol::text_of(member(o, key)); }

// The daemon reports a wait status; only its low 16 bits mean anything.
constexpr unsigned long long WAIT_STATUS_BITS = 0xffff;

int wait_status_of(const json::value& v) {
  long long n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64()) {
    n = static_cast<long long>(v.get_uint64() & WAIT_STATUS_BITS);
  } else if (v.is_double()) {
    const double d = v.get_double();
    n = std::isfinite(d) && std::fabs(d) < 9.0e18 ? static_cast<long long>(d) : 0;
  } else if (v.is_string()) {
    n = std::strtoll(std::string(std::string_view(v.get_string())).c_str(), nullptr, 10);
  } else if (v.is_bool()) {
    n = v.get_bool() ? 1 : 0;
  }
  return static_cast<int>(static_cast<unsigned long long>(n) & WAIT_STATUS_BITS);
}

// The request the options describe; what they leave out is null.
Protocol::Request request_of(const Options& o) {
  return {.namespace_ = o.namespace_,
          .module = o.module,
          .function = o.function,
          .action = o.action,
          .env = o.env ? json::value(*o.env) : json::value(nullptr),
          .data = o.data ? *o.data : json::value(nullptr)};
}

// The request as the trace shows it: credential values masked, on a copy.
std::string masked_request_text(json::object record) {
  if (json::value* env = record.if_contains(Protocol::KEY_ENV); env && env->is_object()) {
    for (std::string_view key : kCredentialKeys)
      if (json::value* v = env->as_object().if_contains(key)) *v = json::string_view(TRACE_MASK);
  }
  std::string text = VovirBin::Serializer::Dump(record);
  text += Protocol::REQUEST_END;
  return text;
}

// The name of the socket's peer, for warnings ("" when unknown). Asked only
// when a warning is written: the exchange itself does not need it.
std::string peer_name(int fd) {
  ErrnoGuard keep;
  char buf[sizeof(struct sockaddr_storage)];
  socklen_t len = sizeof buf;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(buf), &len) != 0) return std::string();
  return Socket::UNIX::Micro::unpack_sockaddr_un(std::string_view(buf, len));
}

// The request onto the socket; false when the deadline passed first.
bool send_request(int fd, std::string_view text, Progress& progress) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      progress.moved(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!progress.wait(fd, POLLOUT)) return false;
      continue;
    }
    if (n < 0 && errno == EPIPE) g_sent = 0;
    const int err = errno;
    warn_stderr(n < 0 ? syserr("send", peer_name(fd), err) : "send(" + peer_name(fd) + "): nothing written");
    return true;
  }
  progress.renew();
  return true;
}

// Everything until end of stream into text; on a read error, a warning and
// what came. False when the deadline passed first. A small answer comes
// through a buffer on the stack, so it costs no heap pages beyond its own
// size; once text has room of its own, reads go straight into it, never
// zero-filled, and it grows geometrically (time linear in the size).
bool read_to_end(int fd, json::string& text, Progress& progress) {
  constexpr std::size_t kChunk = 16384;
  constexpr std::size_t kTrimFrom = std::size_t{1} << 20;
  char small[kChunk];
  for (;;) {
    const std::size_t room = text.capacity() - text.size();
    ssize_t n;
    if (room >= kChunk) {
      n = ::read(fd, text.data() + text.size(), room);
      if (n > 0) text.grow(static_cast<std::size_t>(n));
    } else {
      n = ::read(fd, small, sizeof small);
      if (n > 0) text.append(json::string_view(small, static_cast<std::size_t>(n)));
    }
    if (n > 0) {
      progress.moved(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!progress.wait(fd, POLLIN)) return false;
      continue;
    }
    warn_stderr(syserr("read", peer_name(fd), errno));
    break;
  }
  // The buffers a huge answer outgrew stay resident in the C library's heap
  // (its threshold for separate mappings rises as they are freed) unless
  // they are handed back; the decode that follows needs that room.
  if (text.size() >= kTrimFrom) ::malloc_trim(0);
  return true;
}

// Stream mode: the answer copied to out as it comes. False when the
// deadline passed first; a failed read or write throws.
bool copy_to_end(int fd, int out, Progress& progress) {
  std::string chunk(STREAM_CHUNK, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) return true;
    if (n > 0) {
      progress.moved(static_cast<std::size_t>(n));
      Autodie::syswrite_sigguard(out, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!progress.wait(fd, POLLIN)) return false;
      continue;
    }
    throw std::runtime_error("read: " + Util::errtext(errno));
  }
}

// Keeps a transport failure as a failed connection is kept: in the log, and
// in OTERROR() under the current context (made the default one when unset).
void record_transport_failure(const Options& options, const std::string& message) {
  if (!options.no_oterror) {
    std::optional<std::string>& ctx = context();
    if (!ctx || ctx->empty() || *ctx == "0") ctx = std::string(DEFAULT_CONTEXT);
    OTERROR()[*ctx] = message;
  }
  logger().warn(message);
}

std::string names_of(const Options& o) {
  return o.namespace_.value_or("") + "/" + o.module.value_or("") + "/" + o.function.value_or("");
}

const char* kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array: return "a list";
    case json::kind::bool_: return "true";
    case json::kind::string: return "a text";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    default: return "an unknown value";
  }
}

std::string current_context() { return context().value_or(""); }

// Steps a. and b. for a decoded map.
void report_daemon_failure(const Options& o, const json::object& record, std::string_view response) {
  const std::string ns = o.namespace_.value_or("");
  const std::string call = ns + "/" + o.module.value_or("") + "/" + o.function.value_or("");
  std::optional<std::string> exit_message;
  if (member_true(record, Protocol::KEY_EXIT_CODE)) {
    const VovirBin::Utils::Exit::Call c{ns.empty() ? std::string(DEFAULT_NAMESPACE) : ns, o.module.value_or(""),
                                        o.function.value_or("")};
    exit_message = VovirBin::Utils::Exit::exit_msg(wait_status_of(*member(record, Protocol::KEY_EXIT_CODE)), c);
    std::string text(kLogLeadIn);
    text += *exit_message + "; request " + call;
    if (!o.no_oterror) text += "; context " + current_context();
    text += "; answer " + Util::excerpt(response);
    logger().warn(text);
    if (!o.no_oterror) OTERROR()[current_context()] = _error_as_text(json::string_view(*exit_message));
  }
  if (member_true(record, Protocol::KEY_ERROR)) {
    std::string text(kLogLeadIn);
    text += "request " + call;
    if (!o.no_oterror) text += "; context " + current_context();
    text += "; otwrapd says: " + member_text(record, Protocol::KEY_STATUSMSG);
    logger().warn(text);
    if (!o.no_oterror) {
      json::value what;
      if (member_true(record, Protocol::KEY_DATA))
        what = *member(record, Protocol::KEY_DATA);
      else if (member_true(record, Protocol::KEY_STATUSMSG))
        what = *member(record, Protocol::KEY_STATUSMSG);
      else if (exit_message && !exit_message->empty())
        what = json::string_view(*exit_message);
      else
        what = json::string_view(kRecordDefault);
      OTERROR()[current_context()] = _error_as_text(what);
    }
  }
}

}  // namespace

ErrorMap& OTERROR() {
  static ErrorMap map;
  return map;
}

std::string _error_as_text(const json::value& value) {
  if (value.is_object()) {
    const json::object& o = value.get_object();
    for (std::string_view key : {Protocol::KEY_STATUSMSG, std::string_view("message"), Protocol::KEY_ERROR})
      if (member_true(o, key)) return member_text(o, key);
    return std::string(kErrorAsTextDefault);
  }
  if (value.is_array()) {
    const json::array& a = value.get_array();
    return a.empty() ? std::string() : Protocol::text_of(a.front());
  }
  return Protocol::text_of(value);
}

std::string _connection_failure_message(std::string_view socket_path, int err) {
  std::string m(kConnectLeadIn);
  m += socket_path;
  m += kConnectSeparator;
  m += Util::errtext(err);
  return m;
}

std::optional<UniqueFd> _get_otwrapd_connection(const Options& options) {
  return _get_otwrapd_connection(options, Protocol::SOCKET_PATH);
}

std::optional<UniqueFd> _get_otwrapd_connection(const Options& options, std::string_view socket_path) {
  UniqueFd fd;
  if (Socket::UNIX::Micro::connect_by(fd, socket_path, Progress().deadline())) return fd;
  const int err = errno;
  record_transport_failure(options, _connection_failure_message(socket_path, err));
  errno = err;
  return std::nullopt;
}

std::chrono::milliseconds _set_inactivity_timeout(std::chrono::milliseconds timeout) {
  return std::exchange(g_timeout, timeout);
}

std::string _timeout_message(const Options& options) {
  const long long ms = g_timeout.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
  return "otwrapd did not answer in time (no progress for " + span + ") to the request " + names_of(options) + ".";
}

ExchangeResult _send_request_over_socket(int socket_fd, const Options& options) {
  SigpipeGuard guard;
  ExchangeResult result;
  result.stream = options.stream;
  if (const int flags = ::fcntl(socket_fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0)
    (void)::fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);  // without it a stuck daemon blocks a call outright
  Progress progress;
  if (options.fdpass) {
    if (!progress.wait(socket_fd, POLLOUT)) {
      result.timed_out = true;
      return result;
    }
    (void)FDPass::send(socket_fd, *options.fdpass);
  }

  const Protocol::Request request = request_of(options);
  const std::string text = Protocol::encode_request(request);
  if (Debug::debug_level() > 2) trace(kRequestTraceLeadIn, masked_request_text(Protocol::request_record(request)));

  result.timed_out = !send_request(socket_fd, text, progress);
  (void)::shutdown(socket_fd, SHUT_WR);
  if (result.timed_out) return result;

  if (options.nowait) {
    result.sent = g_sent;
    result.response = json::string(json::string_view(Protocol::NOWAIT_RESPONSE));
    return result;
  }
  if (options.stream) {
    result.timed_out = !copy_to_end(socket_fd, *options.stream, progress);
  } else {
    result.response.emplace();
    result.timed_out = !read_to_end(socket_fd, *result.response, progress);
  }
  if (Debug::debug_level() > 2)
    trace(kResponseTraceLeadIn,
          result.response ? std::string_view(result.response->data(), result.response->size()) : std::string_view());
  result.sent = g_sent;
  return result;
}

json::object _outcome_record(const Options& options, ExchangeResult exchange) {
  if (exchange.timed_out) {
    const std::string message = _timeout_message(options);
    record_transport_failure(options, message);
    return Protocol::failure_record(message);
  }
  if (exchange.stream) {
    json::object r;
    r[Protocol::KEY_STATUS] = 1;
    r[Protocol::KEY_ERROR] = 0;
    r[STREAMED_KEY] = 1;
    return r;
  }
  // Decoded where it lies and then moved into the record: a huge answer
  // is never copied (see Ostrel::JSON's in-place load).
  json::string response = exchange.response ? std::move(*exchange.response) : json::string();
  if (response.empty()) {
    if (!exchange.sent) logger().warn(kBrokenBeforeAnswer);
    return Protocol::failure_record("No answer from otwrapd to the request " + names_of(options) + ".");
  }
  if (!exchange.sent) logger().warn(kBrokenWithAnswer);

  std::optional<json::value> decoded = VovirBin::Serializer::Load(response);
  const std::string_view text(response.data(), response.size());
  if (decoded && decoded->is_object()) {
    json::object record = std::move(decoded->get_object());
    report_daemon_failure(options, record, text);
    if (member_true(record, Protocol::KEY_STATUS)) record[RESPONSE_REF_KEY] = std::move(response);
    return record;
  }
  if (!decoded || !Protocol::truthy(*decoded))
    return Protocol::failure_record("Empty result from otwrapd for " + names_of(options) + ": '" + Util::excerpt(text) +
                                    "'");
  return Protocol::failure_record("Unusable answer from otwrapd for " + names_of(options) + ": " + kind_name(*decoded) +
                                  " instead of a result record");
}

json::object _send_otwrapd_request_at(const Options& options, std::string_view socket_path) {
  std::optional<UniqueFd> socket = _get_otwrapd_connection(options, socket_path);
  if (!socket && errno == ETIMEDOUT) return Protocol::failure_record(_timeout_message(options));
  if (!socket) return Protocol::failure_record(_connection_failure_message(socket_path, errno));
  ExchangeResult exchange = _send_request_over_socket(socket->get(), options);
  return _outcome_record(options, std::move(exchange));
}

json::object send_otwrapd_request(const Options& options) {
  return _send_otwrapd_request_at(options, Protocol::SOCKET_PATH);
}

json::object send_otwrapd_request_no_oterror(Options options) {
  options.no_oterror = true;
  return send_otwrapd_request(options);
}

}  // namespace Ostrel::Wrap
