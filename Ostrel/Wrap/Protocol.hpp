// The otwrapd protocol in one place: the socket, the texts, the record keys,
// the crontab requests, how a value is read (truth, text), how a request is
// written and read, and the result records a daemon answers with. The client
// (Ostrel::Wrap), the daemon (otwrapd/) and the test daemons all use this
// component, so no other file spells a protocol constant. docs/protocol.md is
// the page a daemon or client is built from.
//
// Trust: read_request() runs on the daemon side in a process that has already
// become the caller. Every byte it reads is the caller's; it is bounded in
// size and time, and every descriptor passed with it is closed unused.
//
// The daemon's side (read_request_bytes, parse_request, read_request and the
// result records with encode_answer) is library surface that the command
// does not call; --gc-sections leaves it out of the command.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Ostrel/VovirBin/Serializer.hpp"

namespace Ostrel::Wrap::Protocol {

inline constexpr std::string_view SOCKET_PATH = "/usr/local/ostrel/var/otwrapd.sock";
// Ends every request text; the record holds no raw line feed, so the last
// line feed of the input starts it.
inline constexpr std::string_view REQUEST_END = "\nEND";
// The serializer stamps the same version on every record it writes.
inline constexpr std::string_view VERSION = VovirBin::Serializer::VERSION;
// What a client that does not wait takes as the answer.
inline constexpr std::string_view NOWAIT_RESPONSE = "{}";
// The byte that carries a passed descriptor, sent before the request text.
inline constexpr char FDPASS_BYTE = 'F';

// The seven members of every request record.
inline constexpr std::string_view KEY_VERSION = "version";
inline constexpr std::string_view KEY_NAMESPACE = "namespace";
inline constexpr std::string_view KEY_MODULE = "module";
inline constexpr std::string_view KEY_FUNCTION = "function";
inline constexpr std::string_view KEY_ACTION = "action";
inline constexpr std::string_view KEY_ENV = "env";
inline constexpr std::string_view KEY_DATA = "data";
inline constexpr std::array<std::string_view, 7> RECORD_KEYS = {KEY_VERSION, KEY_NAMESPACE, KEY_MODULE, KEY_FUNCTION,
                                                                KEY_ACTION,  KEY_ENV,       KEY_DATA};

// Members of a result record.
inline constexpr std::string_view KEY_STATUS = "status";
inline constexpr std::string_view KEY_ERROR = "error";
inline constexpr std::string_view KEY_STATUSMSG = "statusmsg";
inline constexpr std::string_view KEY_EXIT_CODE = "exit_code";

// The crontab requests: fetch (data null) and save (data {"crontab": text}).
inline constexpr std::string_view CRON_NAMESPACE = "Ostrel";
inline constexpr std::string_view CRON_MODULE = "Cron";
inline constexpr std::string_view FETCH_FUNCTION = "fetch";
inline constexpr std::string_view SAVE_FUNCTION = "save";
inline constexpr std::string_view KEY_CRONTAB = "crontab";
inline constexpr std::string_view KEY_DENIED = "denied";

// ---- Reading values as the daemon's dynamic-language side does.

// null, false, 0, "" and "0" are false; everything else (any map or list)
// is true. A missing member (nullptr) is false.
bool truthy(const boost::json::value& v);
bool truthy(const boost::json::value* v);
// A value as a text for the user: texts as they stand (any bytes), numbers in
// decimal, true as "1", false and null (and a missing member) as "", lists
// and maps as compact JSON.
std::string text_of(const boost::json::value& v);
std::string text_of(const boost::json::value* v);

// ---- Requests.

// One request record. A member the caller did not give is null.
struct Request {
  std::optional<std::string> namespace_ = std::nullopt;
  std::optional<std::string> module = std::nullopt;
  std::optional<std::string> function = std::nullopt;
  std::optional<std::string> action = std::nullopt;
  boost::json::value env = nullptr;   // an object of texts, or null
  boost::json::value data = nullptr;  // any value
};

// The record as one compact JSON object (the seven members, version first).
boost::json::object request_record(const Request& request);
// The bytes a client writes: the compact record, then REQUEST_END.
std::string encode_request(const Request& request);

// Why a request could not be read. The text is for the daemon's log and the
// failure record; it never quotes the request's bytes.
class RequestError : public std::runtime_error {
 public:
  enum class Kind {
    TooLarge,       // more bytes than the limit on the wire
    Timeout,        // the whole request did not arrive in time
    Io,             // a read failed (the text says which call and why)
    NoClosingText,  // the input does not end with REQUEST_END
    NotJson,        // the record is not JSON
    BadRecord,      // not an object of exactly the seven members of the right types
    WrongVersion,   // version is not VERSION
  };
  RequestError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct ReadLimits {
  std::size_t max_bytes;                           // request bytes on the wire, closing text included
  std::chrono::steady_clock::time_point deadline;  // the whole request by then
};

// The request bytes off a connected stream socket, read to end of input,
// the passed-descriptor byte dropped: the result still ends with
// REQUEST_END. Works on a blocking or non-blocking socket (it polls until the
// deadline). Every descriptor that arrives as ancillary data is closed, however
// many come. Throws RequestError (TooLarge, Timeout, Io): TooLarge as soon as
// the limit is passed, without reading the rest.
std::string read_request_bytes(int fd, const ReadLimits& limits);

// A request from its wire bytes (closing text included): the closing text is
// stripped, the record decoded with bytes that are not UTF-8 kept as they
// are, and checked: an object with exactly the seven members; version equal
// to VERSION; namespace, module, function and action texts or null; env an
// object or null; data any value. Throws RequestError.
Request parse_request(std::string wire);

// read_request_bytes, then parse_request.
Request read_request(int fd, const ReadLimits& limits);

// ---- Result records.

// {"status":1,"statusmsg":statusmsg,"data":data}
boost::json::object success_record(std::string_view statusmsg, boost::json::value data);
// {"status":0,"error":1,"statusmsg":statusmsg} and "exit_code" (a wait status)
// when given.
boost::json::object failure_record(std::string_view statusmsg, std::optional<int> exit_code = std::nullopt);
// The fetch answer: success with data {"crontab": text}.
boost::json::object crontab_record(std::string_view statusmsg, std::string_view crontab_text);
// The install answer, installed: success with data {"status":1,"statusmsg":statusmsg}.
boost::json::object installed_record(std::string_view statusmsg);
// The install answer, refused: the outer status 1, data {"status":0,"statusmsg":reason}.
boost::json::object refused_install_record(std::string_view statusmsg, std::string_view reason);
// The answer to a caller who may not use crontab: {"status":1,"statusmsg":..., "data":{"denied":1}}.
boost::json::object denied_record(std::string_view statusmsg);

// A record as the bytes a daemon writes: compact JSON, byte strings unchanged.
std::string encode_answer(const boost::json::object& record);

}  // namespace Ostrel::Wrap::Protocol
