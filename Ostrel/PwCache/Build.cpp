/*
 * Ignores its arguments and returns false without touching the cache.
 */
#include "Ostrel/PwCache/Build.hpp"

namespace Ostrel::PwCache::Build {

bool init_passwdless_pwcache(const std::vector<std::string>&) { return false; }

}  // namespace Ostrel::PwCache::Build
