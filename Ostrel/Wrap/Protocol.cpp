/*
 * Turns requests and results into JSON records, and reads a request back off a stream socket under
 * a size and time limit. Writing, encode_request dumps what request_record builds and appends the
 * closing text. Reading, read_request_bytes collects the input to its end and parse_request strips
 * that text, decodes the rest and checks the record's shape before filling a Request. Failed reads
 * and checks surface as RequestError, whose kind tells the stage. The crontab answers nest their
 * own outcome inside the data of success_record. The functions share no state.
 */
#include "Ostrel/Wrap/Protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <cerrno>
#include <cstring>
#include <exception>

#include "Ostrel/JSON.hpp"

namespace json = boost::json;

namespace Ostrel::Wrap::Protocol {

namespace {

using Kind = RequestError::Kind;

// Room for the most descriptors one message can carry (SCM_MAX_FD), so a
// flood of them never truncates the control data into an unseen remainder.
constexpr std::size_t MAX_PASSED_FDS = 253;
constexpr std::size_t READ_CHUNK = 16384;

// An absent name becomes null instead of being left out, because parse_request insists on all
// seven members being present.
json::value optional_text(const std::optional<std::string>& s) {
  return s ? json::value(json::string_view(*s)) : json::value(nullptr);
}

// Closes every descriptor the kernel installed for this message.
void close_passed(struct msghdr& msg) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too, so that is taken off first: with a 16-byte header and 4-byte
    // ints, a length of 24 gives (24 - 16) / 4 = 2 descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* p = CMSG_DATA(c);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      // Copied out bytewise, since CMSG_DATA does not promise alignment for an int.
      std::memcpy(&fd, p + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

// Waits until fd is readable or the deadline passes.
void wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw RequestError(Kind::Timeout, "the request did not arrive in time");
    struct pollfd p = {fd, POLLIN, 0};
    // The count was rounded down to whole milliseconds, so one is added to keep poll from waking
    // just before the deadline: 2.7 ms left counts as 2 and polls for 3. The cap keeps the value
    // within an int; a longer wait simply takes another turn of the loop.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (n > 0) return;
    // A poll that timed out (0) or was interrupted falls through to the loop's top, where the time
    // left is worked out afresh.
    if (n < 0 && errno != EINTR) throw RequestError(Kind::Io, std::string("poll: ") + std::strerror(errno));
  }
}

// Returns false only for a value that is neither null nor a string; null leaves out untouched. The
// key must exist, as at() throws otherwise, so parse_request checks the members first.
bool optional_text_member(const json::object& record, std::string_view key, std::optional<std::string>& out) {
  const json::value& v = record.at(key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(std::string_view(v.get_string()));
  return true;
}

}  // namespace

bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: {
      const json::string& s = v.get_string();
      // Only the one-character text "0" is false; "00" and "0.0" are true.
      return !s.empty() && !(s.size() == 1 && s[0] == '0');
    }
    case json::kind::array:
    case json::kind::object: return true;
  }
  return false;
}

bool truthy(const json::value* v) { return v != nullptr && truthy(*v); }

std::string text_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return {};
    case json::kind::bool_: return v.get_bool() ? "1" : "";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::string: return std::string(std::string_view(v.get_string()));
    default: return json::serialize(v);
  }
}

std::string text_of(const json::value* v) { return v ? text_of(*v) : std::string(); }

json::object request_record(const Request& request) {
  json::object r;
  r[KEY_VERSION] = json::string_view(VERSION);
  r[KEY_NAMESPACE] = optional_text(request.namespace_);
  r[KEY_MODULE] = optional_text(request.module);
  r[KEY_FUNCTION] = optional_text(request.function);
  r[KEY_ACTION] = optional_text(request.action);
  r[KEY_ENV] = request.env;
  r[KEY_DATA] = request.data;
  return r;
}

std::string encode_request(const Request& request) {
  std::string text = JSON::Dump(request_record(request));
  text += REQUEST_END;
  return text;
}

std::string read_request_bytes(int fd, const ReadLimits& limits) {
  std::string wire;
  bool first = true;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)];
  char chunk[READ_CHUNK];
  for (;;) {
    struct iovec iov = {chunk, sizeof chunk};
    // Built anew on each pass, because recvmsg overwrites msg_controllen with the length it
    // received.
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT makes even a blocking socket return at once, so waiting happens only in
    // wait_readable, under the deadline. MSG_CMSG_CLOEXEC keeps a passed descriptor from surviving
    // an exec in the moment before it is closed.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_readable(fd, limits.deadline);
        continue;
      }
      throw RequestError(Kind::Io, std::string("recvmsg: ") + std::strerror(errno));
    }
    const bool carried = msg.msg_controllen > 0;
    // Done before the end-of-input test and the throws below, so no way out of the loop leaves
    // these descriptors open.
    close_passed(msg);
    if (n == 0) break;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    // The descriptor byte stands alone before the text: a stream socket
    // never merges data across an SCM_RIGHTS boundary.
    if (first && carried && got.front() == FDPASS_BYTE) got.remove_prefix(1);
    first = false;
    // Tested before appending, so wire never grows past max_bytes; exactly max_bytes is accepted.
    // A dropped descriptor byte does not count.
    if (wire.size() + got.size() > limits.max_bytes)
      throw RequestError(Kind::TooLarge, "the request is larger than " + std::to_string(limits.max_bytes) + " bytes");
    wire.append(got);
    // A sender that always has data ready never brings the loop to wait_readable, so the deadline
    // is tested here as well.
    if (std::chrono::steady_clock::now() >= limits.deadline)
      throw RequestError(Kind::Timeout, "the request did not arrive in time");
  }
  return wire;
}

Request parse_request(std::string wire) {
  // The size test comes first because the subtraction would wrap around on a shorter input.
  if (wire.size() < REQUEST_END.size() ||
      std::string_view(wire).substr(wire.size() - REQUEST_END.size()) != REQUEST_END)
    throw RequestError(Kind::NoClosingText, "the request does not end with the closing text");
  wire.resize(wire.size() - REQUEST_END.size());

  std::optional<json::value> decoded;
  try {
    decoded = JSON::Load(wire);
  } catch (const std::exception&) {
    // The decoder's message quotes the text: keep the caller's bytes out of it.
    throw RequestError(Kind::NotJson, "the request record is not JSON");
  }
  if (!decoded || !decoded->is_object()) throw RequestError(Kind::BadRecord, "the request record is not an object");
  const json::object& record = decoded->get_object();
  // Keys in an object are unique, so seven members plus the presence of each of the seven keys
  // rules out any extra one.
  if (record.size() != RECORD_KEYS.size())
    throw RequestError(Kind::BadRecord, "the request record does not have exactly the seven members");
  for (std::string_view key : RECORD_KEYS)
    if (!record.contains(key)) throw RequestError(Kind::BadRecord, "the request record lacks " + std::string(key));

  const json::value& version = record.at(KEY_VERSION);
  if (!version.is_string() || std::string_view(version.get_string()) != VERSION)
    throw RequestError(Kind::WrongVersion, "the request is not of protocol version " + std::string(VERSION));

  Request request;
  if (!optional_text_member(record, KEY_NAMESPACE, request.namespace_) ||
      !optional_text_member(record, KEY_MODULE, request.module) ||
      !optional_text_member(record, KEY_FUNCTION, request.function) ||
      !optional_text_member(record, KEY_ACTION, request.action))
    throw RequestError(Kind::BadRecord, "a name of the request is not a text");
  const json::value& env = record.at(KEY_ENV);
  if (!env.is_null() && !env.is_object()) throw RequestError(Kind::BadRecord, "env is not an object");
  request.env = env;
  request.data = record.at(KEY_DATA);
  return request;
}

Request read_request(int fd, const ReadLimits& limits) { return parse_request(read_request_bytes(fd, limits)); }

json::object success_record(std::string_view statusmsg, json::value data) {
  json::object r;
  r[KEY_STATUS] = 1;
  r[KEY_STATUSMSG] = json::string_view(statusmsg);
  r[KEY_DATA] = std::move(data);
  return r;
}

json::object failure_record(std::string_view statusmsg, std::optional<int> exit_code) {
  json::object r;
  r[KEY_STATUS] = 0;
  r[KEY_ERROR] = 1;
  r[KEY_STATUSMSG] = json::string_view(statusmsg);
  // Presence decides, not the value: an exit code of 0 is still written.
  if (exit_code) r[KEY_EXIT_CODE] = *exit_code;
  return r;
}

json::object crontab_record(std::string_view statusmsg, std::string_view crontab_text) {
  json::object data;
  data[KEY_CRONTAB] = json::string_view(crontab_text);
  return success_record(statusmsg, std::move(data));
}

json::object installed_record(std::string_view statusmsg) {
  json::object data;
  data[KEY_STATUS] = 1;
  data[KEY_STATUSMSG] = json::string_view(statusmsg);
  return success_record(statusmsg, std::move(data));
}

// The outer status stays 1 because the exchange itself succeeded; a client must look at the status
// inside data to see the refusal.
json::object refused_install_record(std::string_view statusmsg, std::string_view reason) {
  json::object data;
  data[KEY_STATUS] = 0;
  data[KEY_STATUSMSG] = json::string_view(reason);
  return success_record(statusmsg, std::move(data));
}

json::object denied_record(std::string_view statusmsg) {
  json::object data;
  data[KEY_DENIED] = 1;
  return success_record(statusmsg, std::move(data));
}

// Unlike encode_request, this adds no closing text.
std::string encode_answer(const json::object& record) { return JSON::Dump(record); }

}  // namespace Ostrel::Wrap::Protocol
