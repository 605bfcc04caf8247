/*
 * Routes logging calls to the one process-wide logger and holds two pieces of shared state, the
 * debug level and the cached size of the marker file. The level is only stored and returned here;
 * no logging call tests it. log_dump first renders its value as sorted text and then logs that as
 * a single message.
 */
#include "Ostrel/Debug.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <optional>
#include <vector>

#include "Ostrel/Util/ErrnoGuard.hpp"

namespace Ostrel::Debug {

namespace {
int level = 0;
// Empty until the first query, so a cached 0 is told apart from a size not yet read.
std::optional<long> hooks_value;

// Every entry point keeps errno for its caller, also when the logger throws.
using Util::ErrnoGuard;

void dump_into(std::string& out, const boost::json::value& v) {
  if (const auto* obj = v.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(obj->size());
    for (const auto& kv : *obj) members.push_back(&kv);
    // Sorting pointers leaves the caller's object untouched and copies no values; {"b":1,"a":[2]}
    // comes out as {"a":[2],"b":1}.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out += ',';
      first = false;
      // Serializing the key as a JSON string adds its quotes and escapes.
      out += boost::json::serialize(boost::json::string_view(kv->key()));
      out += ':';
      dump_into(out, kv->value());
    }
    out += '}';
  } else if (const auto* arr = v.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *arr) {
      if (!first) out += ',';
      first = false;
      dump_into(out, e);
    }
    out += ']';
  } else {
    out += boost::json::serialize(v);
  }
}
}  // namespace

int debug_level() { return level; }
int debug_level(int new_level) { return level = new_level; }

Logger& logger() { return Ostrel::logger(); }

Logger& logger(std::shared_ptr<LogSink> sink) {
  // This changes the shared logger, so the new sink applies to every user of it, not just this
  // caller.
  Ostrel::logger().set_sink(std::move(sink));
  return Ostrel::logger();
}

void log_error(std::string_view m) {
  ErrnoGuard g;
  logger().error(m);
}
void log_warn(std::string_view m) {
  ErrnoGuard g;
  logger().warn(m);
}
void log_warn_no_backtrace(std::string_view m) {
  ErrnoGuard g;
  // Takes the old setting before it is switched off below and puts it back on leaving, also when
  // warn throws.
  struct Restore {
    bool was = Logger::ENABLE_BACKTRACE;
    ~Restore() { Logger::ENABLE_BACKTRACE = was; }
  } r;
  Logger::ENABLE_BACKTRACE = false;
  logger().warn(m);
}
void log_invalid(std::string_view m) {
  ErrnoGuard g;
  logger().invalid(m);
}
void log_deprecated(std::string_view m) {
  ErrnoGuard g;
  logger().deprecated(m);
}
void log_panic(std::string_view m) {
  ErrnoGuard g;
  logger().panic(m);
}
void log_die(std::string_view m) {
  ErrnoGuard g;
  logger().die(m);
}
void log_info(std::string_view m) {
  ErrnoGuard g;
  logger().info(m);
}
void log_debug(std::string_view m) {
  ErrnoGuard g;
  logger().debug(m);
}
void log_dump(const boost::json::value& v) {
  ErrnoGuard g;
  logger().info(_sorted_dump(v));
}

std::string _sorted_dump(const boost::json::value& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

long _hooks_file_size(const std::string& path) {
  ErrnoGuard g;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

long debug_hooks_value() {
  if (!hooks_value) hooks_value = _hooks_file_size(std::string(HOOKS_DEBUG_FILE));
  return *hooks_value;
}

}  // namespace Ostrel::Debug
