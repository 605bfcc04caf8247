// The per-process account cache and the home-directory cache. Both live for
// the whole run and are emptied together: an entry and the home directory
// taken from it must never disagree.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): pwcache_inited, pwmksafecache,
// remove_key, replace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Ostrel/PwCache/Entry.hpp"

namespace Ostrel::PwCache::Cache {

// Replaces the password of every cached entry when the cache is made safe.
inline constexpr std::string_view SAFE_PLACEHOLDER = "x";

// One cache record. cachetime and hcachetime are elements 11 and 12 of the
// entry when it was stored (the password and shadow file's modification
// times); contents may be missing only in a map handed in from outside.
struct CacheRecord {
  long long cachetime = 0;
  long long hcachetime = 0;
  std::optional<PwEntry> contents;

  friend bool operator==(const CacheRecord&, const CacheRecord&) = default;
};

// Key "<field>:<value>", e.g. "2:1000" or "0:root".
using CacheMap = std::unordered_map<std::string, CacheRecord>;
// Argument of gethomedir -> home directory; nothing records a failed lookup.
using HomedirCache = std::unordered_map<std::string, std::optional<std::string>>;

// The process-wide caches.
CacheMap& _cache();
HomedirCache& _homedir_cache();

// Empties both caches and sets pwcache_inited to 0.
void clear();
// Removes one record and returns it (nothing when there was none).
std::optional<CacheRecord> remove_key(std::string_view pwkey);
// The cache's content becomes a copy of map.
void replace(const CacheMap& map);
// PWCACHE_IS_SAFE: true while no cached entry holds a shadow password.
bool is_safe();
bool is_safe(bool flag);
// Puts SAFE_PLACEHOLDER into element 1 of every cached entry, unless the
// cache is already safe, and marks it safe.
void pwmksafecache();
// pwcache_inited: 0 after every clear(); nothing here sets it otherwise.
int pwcache_inited();

}  // namespace Ostrel::PwCache::Cache
