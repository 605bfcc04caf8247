// The environment forwarded to the wrapper daemon: a fixed allow-list.
#pragma once

#include <boost/json/object.hpp>

namespace Ostrel::Wrap::Config {

// Every allow-listed variable set in the environment, each value cut to
// 1024 bytes ("0" and "" forwarded as "").
boost::json::object safe_hashref_of_allowed_env();

}  // namespace Ostrel::Wrap::Config
