// The connection's bytes as the worker, which has become the caller, reads
// and writes them: the request (at most max_text plus WIRE_SLACK on the
// wire, whole by its deadline, decoded with its shape checked as it is read
// and only what the daemon uses built (otwrapd/RequestRecord.hpp), and
// checked to be one of the two crontab requests) and the answer (written
// without blocking past its deadline).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "otwrapd/Outcome.hpp"

namespace otwrapd {

// The request on the wire may be this much larger than the largest text:
// room for the record's other members and the escaping of the text. The
// spool file may be as much larger too (its header, say).
inline constexpr std::size_t WIRE_SLACK = 65536;

// A failure carries its answer and its outcome.
struct ReadRequest {
  using Function = otwrapd::Function;
  Function function = Function::None;
  boost::json::value data = nullptr;             // a save's {"crontab": text}, or null without one
  std::optional<boost::json::object> failure{};  // the answer, when it failed
  Outcome outcome = Outcome::Ok;                 // of the failure
  std::size_t bytes_in = 0;
};
ReadRequest read_crontab_request(int conn, std::size_t max_text, std::chrono::steady_clock::time_point deadline);

// The new text of a save, or the failure to answer (no text, or one over
// max_text).
struct SaveText {
  std::string_view text{};
  std::optional<boost::json::object> failure{};
  Outcome outcome = Outcome::Ok;
};
SaveText save_text(const boost::json::value& data, std::size_t max_text);

// Writes a whole answer to a connection without blocking past deadline; the
// bytes written.
std::size_t write_answer(int fd, std::string_view answer, std::chrono::steady_clock::time_point deadline);

}  // namespace otwrapd
