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
// The answer is read with Util::read_all, so an answer of any size costs
// time linear in its length.
#include "Ostrel/Wrap.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "Ostrel/Autodie.hpp"
#include "Ostrel/Debug.hpp"
#include "Ostrel/FDPass.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/Socket/UNIX/Micro.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/VovirBin/Serializer.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "Ostrel/VovirBin/Utils/Exit.hpp"

namespace Ostrel {

std::optional<std::string>& context() {
  static std::optional<std::string> current;
  return current;
}

}  // namespace Ostrel

namespace Ostrel::Wrap {

namespace {

namespace json = boost::json;
using Util::UniqueFd;
using Util::syserr;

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

void send_request(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) g_sent = 0;
    const int err = errno;
    warn_stderr(n < 0 ? syserr("send", peer_name(fd), err) : "send(" + peer_name(fd) + "): nothing written");
    return;
  }
}

// Everything until end of stream; on a read error, a warning and what came.
std::string read_to_end(int fd) {
  std::string text;
  if (const int err = Util::read_all(fd, text); err != 0) warn_stderr(syserr("read", peer_name(fd), err));
  return text;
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
void report_daemon_failure(const Options& o, const json::object& record, const std::string& response) {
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
    text += "; answer " + response;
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
  if (Socket::UNIX::Micro::connect(fd, socket_path)) return fd;
  const int err = errno;
  const std::string message = _connection_failure_message(socket_path, err);
  if (!options.no_oterror) {
    std::optional<std::string>& ctx = context();
    if (!ctx || ctx->empty() || *ctx == "0") ctx = std::string(DEFAULT_CONTEXT);
    OTERROR()[*ctx] = message;
  }
  logger().warn(message);
  errno = err;
  return std::nullopt;
}

ExchangeResult _send_request_over_socket(int socket_fd, const Options& options) {
  SigpipeGuard guard;
  if (options.fdpass) (void)FDPass::send(socket_fd, *options.fdpass);

  const Protocol::Request request = request_of(options);
  const std::string text = Protocol::encode_request(request);
  if (Debug::debug_level() > 2) trace(kRequestTraceLeadIn, masked_request_text(Protocol::request_record(request)));

  send_request(socket_fd, text);
  (void)::shutdown(socket_fd, SHUT_WR);

  ExchangeResult result;
  result.stream = options.stream;
  if (options.nowait) {
    result.sent = g_sent;
    result.response = std::string(Protocol::NOWAIT_RESPONSE);
    return result;
  }
  if (options.stream) {
    std::string chunk;
    while (Autodie::sysread_sigguard(socket_fd, chunk, STREAM_CHUNK) != 0)
      Autodie::syswrite_sigguard(*options.stream, chunk);
  } else {
    result.response = read_to_end(socket_fd);
  }
  if (Debug::debug_level() > 2) trace(kResponseTraceLeadIn, result.response ? *result.response : std::string());
  result.sent = g_sent;
  return result;
}

json::object _outcome_record(const Options& options, ExchangeResult exchange) {
  if (exchange.stream) {
    json::object r;
    r[Protocol::KEY_STATUS] = 1;
    r[Protocol::KEY_ERROR] = 0;
    r[STREAMED_KEY] = 1;
    return r;
  }
  std::string response = exchange.response.value_or("");
  if (response.empty()) {
    if (!exchange.sent) logger().warn(kBrokenBeforeAnswer);
    return Protocol::failure_record("No answer from otwrapd to the request " + names_of(options) + ".");
  }
  if (!exchange.sent) logger().warn(kBrokenWithAnswer);

  std::optional<json::value> decoded = VovirBin::Serializer::Load(response);
  if (decoded && decoded->is_object()) {
    json::object record = std::move(decoded->get_object());
    report_daemon_failure(options, record, response);
    if (member_true(record, Protocol::KEY_STATUS)) record["response_ref"] = json::string_view(response);
    return record;
  }
  if (!decoded || !Protocol::truthy(*decoded))
    return Protocol::failure_record("Empty result from otwrapd for " + names_of(options) + ": '" + response + "'");
  return Protocol::failure_record("Unusable answer from otwrapd for " + names_of(options) + ": " + kind_name(*decoded) +
                        " instead of a result record");
}

json::object _send_otwrapd_request_at(const Options& options, std::string_view socket_path) {
  std::optional<UniqueFd> socket = _get_otwrapd_connection(options, socket_path);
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
