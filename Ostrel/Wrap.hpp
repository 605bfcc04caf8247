// The client of the privileged wrapper daemon otwrapd: one request per
// connection, every outcome turned into one result record (a JSON object with
// "status", "error", "statusmsg", "data", ...). See docs/protocol.md for the
// bytes on the wire.
//
// A request connects to OTWRAPD_SOCKET_PATH, sends the request record as one
// line of JSON followed by REQUEST_END (both from Ostrel/Wrap/Protocol),
// shuts down its sending direction and reads the answer until the daemon
// closes, each wait bounded by the inactivity deadline (INACTIVITY_TIMEOUT
// below). Failures reported by the daemon
// are written to the process's logger and recorded in OTERROR() under the
// current context, unless the request asks for no_oterror.
//
// Secrets: the values of the forwarded environment ("env") go only to the
// daemon. The request trace (debug level above 2) masks the credential
// entries; no warning, log message or error text carries env.
//
// Identifier mapping: the option "namespace" is spelled namespace_.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): send_otwrapd_request_no_oterror,
// _set_inactivity_timeout (the tests' seam).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Wrap/Protocol.hpp"

namespace Ostrel {

// The process-wide current context name: unset at start. The daemon client
// sets it to Wrap::DEFAULT_CONTEXT when it records a connection failure while
// it is unset, empty or "0"; OTERROR() entries are keyed by it (the empty key
// when unset).
std::optional<std::string>& context();

}  // namespace Ostrel

namespace Ostrel::Wrap {

// The protocol itself (socket, texts, record keys) is Ostrel/Wrap/Protocol;
// these are its names as this component has always offered them.
inline constexpr std::string_view OTWRAPD_SOCKET_PATH = Protocol::SOCKET_PATH;
inline constexpr std::string_view REQUEST_END = Protocol::REQUEST_END;

inline constexpr std::string_view DEFAULT_CONTEXT = "main";
// Stands for an empty namespace in the exit message.
inline constexpr std::string_view DEFAULT_NAMESPACE = "Ostrel";
// The answer text the client adds to a successful record.
inline constexpr std::string_view RESPONSE_REF_KEY = "response_ref";
// The flag of the record returned when the answer was copied to "stream".
inline constexpr std::string_view STREAMED_KEY = "streamed";
// Replaces the credential values in the request trace.
inline constexpr std::string_view TRACE_MASK = "********";
// Read chunk of stream mode.
inline constexpr std::size_t STREAM_CHUNK = 262144;

// The exchange's inactivity deadline: when nothing makes headway for this
// long (the connect, the request going out, the answer coming in), the
// request ends with a failure record saying that otwrapd did not answer in
// time. Headway is PROGRESS_BYTES moved since the last headway, or the end
// of the request or of the answer, so a daemon that trickles a byte now and
// then is given up on, and an answer of any size that keeps arriving is
// never cut.
inline constexpr std::chrono::milliseconds INACTIVITY_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::size_t PROGRESS_BYTES = 1024;

// Every member has a default, so designated initializers may name any
// subset without -Wmissing-field-initializers.
struct Options {
  std::optional<std::string> namespace_ = std::nullopt;
  std::optional<std::string> module = std::nullopt;
  std::optional<std::string> function = std::nullopt;
  std::optional<std::string> action = std::nullopt;
  std::optional<boost::json::object> env = std::nullopt;
  std::optional<boost::json::value> data = std::nullopt;
  std::optional<int> stream = std::nullopt;  // output descriptor: the answer is copied there
  bool nowait = false;
  std::optional<int> fdpass = std::nullopt;  // descriptor passed to the daemon first
  bool no_oterror = false;
};

// Always returns a record; throws for an answer that is not JSON (the JSON
// error, or the escape repair's error for an unpaired surrogate), and for a
// failed stream copy.
boost::json::object send_otwrapd_request(const Options& options);
boost::json::object send_otwrapd_request_no_oterror(Options options);

// The process-wide map context name -> last error text recorded under it.
using ErrorMap = std::map<std::string, std::string>;
ErrorMap& OTERROR();

// The text OTERROR keeps for a value: a text or number as it stands, a map's
// first true of "statusmsg", "message", "error" (else "unknown error"), a
// list's first element; other values as compact JSON.
std::string _error_as_text(const boost::json::value& value);

// ---- Internals, public for tests.

// A non-blocking stream socket connected to socket_path
// (OTWRAPD_SOCKET_PATH for the first form) within the inactivity deadline,
// or nothing. On failure the message goes to the logger and, unless
// options.no_oterror, to OTERROR(); errno keeps the connect error
// (ETIMEDOUT when the deadline passed).
std::optional<Util::UniqueFd> _get_otwrapd_connection(const Options& options);
std::optional<Util::UniqueFd> _get_otwrapd_connection(const Options& options, std::string_view socket_path);

// The text of a failed connection to socket_path with error err.
std::string _connection_failure_message(std::string_view socket_path, int err);

// The answer is held as a JSON string: decoded in place, it then becomes
// the record's response_ref without a copy.
struct ExchangeResult {
  int sent = 1;                                 // 0 when the daemon's end broke during the exchange
  std::optional<boost::json::string> response;  // absent in stream mode
  std::optional<int> stream;                    // options.stream, unchanged
  bool timed_out = false;                       // the inactivity deadline passed; response is partial
};

// One exchange on a connected socket, which it makes non-blocking (the
// broken-pipe signal cannot end the process meanwhile; its disposition is
// restored on every path), under the inactivity deadline.
ExchangeResult _send_request_over_socket(int socket_fd, const Options& options);

// Test seam: the inactivity deadline from now on (INACTIVITY_TIMEOUT at
// start); returns the one before. The programs never call it.
std::chrono::milliseconds _set_inactivity_timeout(std::chrono::milliseconds timeout);

// The text of a request given up on at the deadline.
std::string _timeout_message(const Options& options);

// The record of one exchange's outcome (decoding, logging, OTERROR).
boost::json::object _outcome_record(const Options& options, ExchangeResult exchange);

// send_otwrapd_request against socket_path.
boost::json::object _send_otwrapd_request_at(const Options& options, std::string_view socket_path);

}  // namespace Ostrel::Wrap
