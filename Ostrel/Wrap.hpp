// The client of the privileged wrapper daemon otwrapd: one request per
// connection, every outcome turned into one result record (a JSON object with
// "status", "error", "statusmsg", "data", ...). See docs/protocol.md.
//
// Identifier mapping: the option "namespace" is spelled namespace_.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::Wrap {

inline constexpr std::string_view OTWRAPD_SOCKET_PATH = "/usr/local/ostrel/var/otwrapd.sock";

struct Options {
  std::optional<std::string> namespace_;
  std::optional<std::string> module;
  std::optional<std::string> function;
  std::optional<std::string> action;
  std::optional<boost::json::object> env;
  std::optional<boost::json::value> data;
  std::optional<int> stream;  // output descriptor: the answer is copied there
  bool nowait = false;
  std::optional<int> fdpass;  // descriptor passed to the daemon first
  bool no_oterror = false;
};

// Always returns a record; throws for an answer that is not JSON.
boost::json::object send_otwrapd_request(const Options& options);
boost::json::object send_otwrapd_request_no_oterror(Options options);

}  // namespace Ostrel::Wrap
