// The forwarded environment: only the allow-listed names (exact case), each
// value cut to VALUE_LIMIT bytes; "0" and "" are forwarded as "".
#include "Ostrel/Wrap/Config.hpp"

#include <unistd.h>

#include <string_view>

extern char** environ;

namespace Ostrel::Wrap::Config {

namespace {

bool allowed(std::string_view name) {
  for (std::string_view a : ALLOWED_ENV)
    if (a == name) return true;
  return false;
}

}  // namespace

boost::json::object safe_hashref_of_allowed_env() {
  boost::json::object out;
  if (!environ) return out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!allowed(name) || out.contains(name)) continue;  // the first one, as getenv() sees it
    std::string_view value = entry.substr(eq + 1);
    if (value == "0") value = {};
    out[name] = value.substr(0, VALUE_LIMIT);
  }
  return out;
}

}  // namespace Ostrel::Wrap::Config
