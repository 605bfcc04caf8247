// The environment forwarded to the wrapper daemon: a fixed allow-list.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace Ostrel::Wrap::Config {

// Matched exactly, case included.
inline constexpr std::array<std::string_view, 12> ALLOWED_ENV = {
    "APITOOL",     "HTTP_COOKIE",       "OTRESELLER",        "OTRESELLERSESSION", "OTRESELLERSESSIONKEY",
    "REMOTE_ADDR", "REMOTE_PASSWORD",   "TEAM_LOGIN_DOMAIN", "TEAM_OWNER",        "TEAM_USER",
    "ZHX50",       "ot_security_token",
};
inline constexpr std::size_t VALUE_LIMIT = 1024;

// Every allow-listed variable set in the environment, each value cut to
// 1024 bytes ("0" and "" forwarded as ""). Reads the environment only.
boost::json::object safe_hashref_of_allowed_env();

}  // namespace Ostrel::Wrap::Config
