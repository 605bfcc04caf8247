// Settings and small helpers of the account lookup: where the account files
// are, the substitute cache source (a map that answers every lookup while it
// is installed), and the warning and error entry points with a call trace.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): confess, default_conf_dir,
// default_product_dir, deinit, init, no_uid_cache, skip_uid_cache, uid_cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/PwCache/Cache.hpp"

namespace Ostrel::PwCache::Helpers {

inline constexpr std::string_view SYSTEM_CONF_DIR = "/etc";
inline constexpr std::string_view PASSWD_FILE_NAME = "/passwd";
inline constexpr std::string_view SHADOW_FILE_NAME = "/shadow";
// SYSTEM_CONF_DIR followed by the file names, as NUL-terminated paths.
inline constexpr const char* PASSWD_FILE = "/etc/passwd";
inline constexpr const char* SHADOW_FILE = "/etc/shadow";
// Only reported by default_product_dir.
inline constexpr std::string_view PRODUCT_CONF_DIR = "/etc/ostrel";

// Installs the substitute source and stores flag in skip_uid_cache.
void init(Cache::CacheMap substitute, bool flag);
// Installs the substitute source: from now on lookups are answered from it
// alone.
void tiedto(Cache::CacheMap substitute);
// The substitute while it is installed, else nullptr.
const Cache::CacheMap* tiedto();
bool istied();
// Stops using the substitute (it stays stored).
void deinit();

// skip_uid_cache is stored and reported only; no lookup consults it.
void no_uid_cache();
void uid_cache();
bool skip_uid_cache();

// Writes message as a warning with a call trace to standard error (through
// the shared logger, so that tests can capture it).
void cluck(std::string_view message);
// Throws std::runtime_error whose text is message followed by a call trace.
[[noreturn]] void confess(std::string_view message);

std::string_view default_conf_dir();
std::string_view default_product_dir();

}  // namespace Ostrel::PwCache::Helpers
