// The request record as the worker decodes it: its shape is checked while it
// is read, and only what the daemon uses is built. Decoding the whole record
// first (Protocol::parse_request) builds every value the caller sends, so
// that 1 MB of [0,0,...] in a member the daemon never reads became tens of
// megabytes in the worker; here a member of the wrong type, env's members
// and all of data but its crontab text are syntax-checked and dropped.
#pragma once

#include <boost/json/string.hpp>

#include <optional>
#include <string>

namespace otwrapd {

// What the daemon uses of a request record.
struct RequestRecord {
  std::optional<std::string> namespace_{};
  std::optional<std::string> module{};
  std::optional<std::string> function{};
  std::optional<std::string> action{};
  // data's "crontab" member when data is an object and that member (the
  // last one, among duplicates) is a text; whatever the function.
  std::optional<boost::json::string> crontab{};
};

// A request from its wire bytes (closing text included). Accepts and refuses
// exactly the requests Protocol::parse_request accepts and refuses, with the
// same Protocol::RequestError (kind and text), and gives the same names and
// the same crontab text as its data: the escapes are repaired by the same
// function, the same parser checks the syntax with the same options (bytes
// that are not UTF-8 kept, the same depth limit), and duplicate members are
// resolved as the tree does it (the last one wins).
RequestRecord decode_request_record(std::string wire);

}  // namespace otwrapd
