/*
 * Holds the account and home-directory caches as file-level state; lookups fill them through the
 * returned references, and clear() empties both together.
 */
#include "Ostrel/PwCache/Cache.hpp"

namespace Ostrel::PwCache::Cache {

namespace {
CacheMap cache_;
HomedirCache homedir_cache_;
bool pwcache_is_safe_ = true;
int pwcache_inited_ = 0;
}  // namespace

CacheMap& _cache() { return cache_; }
HomedirCache& _homedir_cache() { return homedir_cache_; }

// The safe flag keeps its value, so it can stay false over an empty cache.
void clear() {
  cache_.clear();
  homedir_cache_.clear();
  pwcache_inited_ = 0;
}

std::optional<CacheRecord> remove_key(std::string_view pwkey) {
  auto it = cache_.find(std::string(pwkey));
  if (it == cache_.end()) return std::nullopt;
  // Moved out first, because erase destroys the stored record.
  CacheRecord record = std::move(it->second);
  cache_.erase(it);
  return record;
}

void replace(const CacheMap& map) { cache_ = map; }

bool is_safe() { return pwcache_is_safe_; }
bool is_safe(bool flag) {
  pwcache_is_safe_ = flag;
  return pwcache_is_safe_;
}

void pwmksafecache() {
  if (pwcache_is_safe_) return;
  for (auto& [key, record] : cache_) {
    // Missing or empty contents have no password to mask.
    if (record.contents && !record.contents->empty()) (*record.contents)[1] = std::string(SAFE_PLACEHOLDER);
  }
  pwcache_is_safe_ = true;
}

int pwcache_inited() { return pwcache_inited_; }

}  // namespace Ostrel::PwCache::Cache
