// The password-less cache builder reached through
// Ostrel::PwCache::init_passwdless_pwcache. Nothing in this program builds
// such a cache, so the builder does nothing and reports that it did nothing.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <string>
#include <vector>

namespace Ostrel::PwCache::Build {

// Always false: no cache was built.
bool init_passwdless_pwcache(const std::vector<std::string>& args);

}  // namespace Ostrel::PwCache::Build
