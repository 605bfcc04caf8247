/*
 * Keeps three process-wide variables behind small setters and getters and turns messages into
 * warnings or exceptions. Whether a substitute is handed out depends on a flag and an optional map
 * together: installing sets both, while uninstalling clears only the flag.
 */
#include "Ostrel/PwCache/Helpers.hpp"

#include "Ostrel/Carp.hpp"


#include <stdexcept>
#include <utility>

#include "Ostrel/Debug.hpp"

namespace Ostrel::PwCache::Helpers {

// Going through string_view compares characters; == on the plain pointers would compare addresses.
static_assert(std::string_view(PASSWD_FILE) == "/etc/passwd" && std::string_view(SHADOW_FILE) == "/etc/shadow");

namespace {
bool pwcacheistied_ = false;
std::optional<Cache::CacheMap> pwcachetie_;
bool skip_uid_cache_ = false;

}  // namespace

void init(Cache::CacheMap substitute, bool flag) {
  tiedto(std::move(substitute));
  skip_uid_cache_ = flag;
}

void tiedto(Cache::CacheMap substitute) {
  pwcacheistied_ = true;
  pwcachetie_ = std::move(substitute);
}

// The pointer leads to the static map itself, so a later install changes or replaces what an
// earlier caller still holds.
const Cache::CacheMap* tiedto() { return pwcacheistied_ && pwcachetie_ ? &*pwcachetie_ : nullptr; }

bool istied() { return pwcacheistied_; }
void deinit() { pwcacheistied_ = false; }

void no_uid_cache() { skip_uid_cache_ = true; }
void uid_cache() { skip_uid_cache_ = false; }
bool skip_uid_cache() { return skip_uid_cache_; }

// The logger's warning carries the call trace.
void cluck(std::string_view message) { Debug::log_warn(message); }

void confess(std::string_view message) {
  std::string text(message);
  text += " (backtrace: ";
  text += Carp::call_trace(1);  // not confess itself
  text += ')';
  throw std::runtime_error(text);
}

std::string_view default_conf_dir() { return SYSTEM_CONF_DIR; }
std::string_view default_product_dir() { return PRODUCT_CONF_DIR; }

}  // namespace Ostrel::PwCache::Helpers
