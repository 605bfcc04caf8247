// Where the name-service cache daemon listens, and its configuration file
// (declared for completeness; nothing here reads it).
#pragma once

#include <string_view>

namespace Ostrel::NSCD::Constants {

inline constexpr std::string_view NSCD_SOCKET = "/var/run/nscd/socket";
inline constexpr std::string_view NSCD_CONFIG_FILE = "/etc/nscd.conf";

}  // namespace Ostrel::NSCD::Constants
