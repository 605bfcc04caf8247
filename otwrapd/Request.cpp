/*
 * Reads one request from a connection, sorts it into fetch or save, and writes the answer back.
 * Each way a request can fail is turned into an outcome for the log and a failure record for the
 * client, so protocol errors do not leave as exceptions. The text of a save is checked separately
 * by save_text, which takes the data that read_crontab_request prepared. Both directions are
 * bounded by a deadline.
 */
#include "otwrapd/Request.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/RequestRecord.hpp"

namespace otwrapd {

namespace Protocol = Ostrel::Wrap::Protocol;
using Clock = std::chrono::steady_clock;

ReadRequest read_crontab_request(int conn, std::size_t max_text, Clock::time_point deadline) {
  ReadRequest out;
  std::string wire;
  try {
    // The slack leaves room for the record around the text. The exact text limit is applied in
    // save_text.
    wire = Protocol::read_request_bytes(conn, {max_text + WIRE_SLACK, deadline});
  } catch (const Protocol::RequestError& e) {
    using K = Protocol::RequestError::Kind;
    out.outcome = e.kind() == K::TooLarge  ? Outcome::TooLarge
                  : e.kind() == K::Timeout ? Outcome::Slow
                                           : Outcome::IoError;
    out.failure = Protocol::failure_record(e.what());
    return out;
  }
  // Taken before the decoder is given the bytes by move.
  out.bytes_in = wire.size();
  RequestRecord r;
  try {
    r = decode_request_record(std::move(wire));
  } catch (const Protocol::RequestError& e) {
    out.outcome = Outcome::BadRequest;
    out.failure = Protocol::failure_record(e.what());
    return out;
  }
  // A request that carries an action is not served, even when its names match.
  const bool cron = r.namespace_ == Protocol::CRON_NAMESPACE && r.module == Protocol::CRON_MODULE && !r.action;
  if (cron && r.function == Protocol::FETCH_FUNCTION) {
    out.function = Function::Fetch;
  } else if (cron && r.function == Protocol::SAVE_FUNCTION) {
    out.function = Function::Save;
  } else {
    out.outcome = Outcome::UnknownFunction;
    out.failure = Protocol::failure_record("the daemon serves only the Ostrel/Cron fetch and save requests");
    return out;
  }
  // A save's data as save_text reads it: its text, or null when it has none.
  if (out.function == Function::Save && r.crontab) {
    // A save without a crontab still passes here with data left as it was, and save_text turns it
    // down as a bad request.
    boost::json::object data;
    data.emplace(Protocol::KEY_CRONTAB, std::move(*r.crontab));
    out.data = std::move(data);
  }
  return out;
}

SaveText save_text(const boost::json::value& data, std::size_t max_text) {
  SaveText out;
  const boost::json::value* text = data.is_object() ? data.get_object().if_contains(Protocol::KEY_CRONTAB) : nullptr;
  if (!text || !text->is_string()) {
    out.outcome = Outcome::BadRequest;
    out.failure = Protocol::failure_record("a save request needs data {\"crontab\": TEXT}");
    return out;
  }
  out.text = text->get_string();
  // A text of exactly max_text bytes is accepted. A larger one still sits in out.text, so the
  // outcome has to be looked at first.
  if (out.text.size() > max_text) {
    out.outcome = Outcome::Refused;
    out.failure = Protocol::refused_install_record(
        "the crontab was not installed", "the crontab text is larger than " + std::to_string(max_text) + " bytes");
  }
  return out;
}

// Returns the bytes handed to the socket; fewer than the text's size means the peer failed or the
// deadline passed.
std::size_t write_answer(int fd, std::string_view text, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_DONTWAIT keeps a full socket from blocking past the deadline, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      struct pollfd p = {fd, POLLOUT, 0};
      // The deadline limits only the waiting: a send is tried first even when it has passed. The
      // cap keeps the value within poll's int.
      const int r = left <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      // poll also reports a broken connection as ready; the next send then fails and ends the
      // loop.
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
    }
    break;
  }
  return done;
}

}  // namespace otwrapd
