/*
 * Turns a list of flag names into one word by OR-ing their values. A request is first looked up
 * whole under its joined names; on a miss each name is resolved through the per-name map and then
 * the constants table, and the result is stored for next time.
 */
#include "Ostrel/Fcntl.hpp"

#include <stdexcept>

#include "Ostrel/Fcntl/Constants.hpp"

namespace Ostrel::Fcntl {

namespace {
std::map<std::string, long, std::less<>>& cache() {
  static std::map<std::string, long, std::less<>> m;
  return m;
}
std::map<std::string, long, std::less<>>& constants() {
  static std::map<std::string, long, std::less<>> m;
  return m;
}
}  // namespace

const std::map<std::string, long, std::less<>>& CACHE() { return cache(); }
const std::map<std::string, long, std::less<>>& CONSTANTS() { return constants(); }

long or_flags(const std::vector<std::string_view>& names) {
  // The key keeps the caller's order, so "O_CREAT|O_EXCL" and "O_EXCL|O_CREAT" are two entries
  // with the same value.
  std::string key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) key += FLAG_SEPARATOR;
    key += names[i];
  }
  auto& c = cache();
  if (auto it = c.find(key); it != c.end()) return it->second;

  auto& known = constants();
  long flags = 0;
  for (std::string_view name : names) {
    long value = 0;
    if (auto it = known.find(name); it != known.end()) value = it->second;
    // Zero stands for "not known yet", so a flag whose value is 0, such as O_RDONLY, goes to the
    // table again each time.
    if (value == 0) {
      auto found = Constants::lookup(name);
      // "or_flags: there is no flag called \"" is 35 bytes, the tail 29.
      if (!found)
        throw std::runtime_error("or_flags: there is no flag called \"" + std::string(name) +
                                 "\" in Ostrel::Fcntl::Constants");
      value = *found;
      known.insert_or_assign(std::string(name), value);
    }
    flags |= value;
  }
  c.emplace(std::move(key), flags);
  return flags;
}

}  // namespace Ostrel::Fcntl
