// Account lookup by uid and by login name, with an in-process cache. See the
// header comment of PwCache.cpp for the two sources (the system lookup while
// nscd runs, else the account files themselves).
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): gethomedir, getpwnam,
// getpwnam_noshadow, getpwnam_noshadow_value, getpwnam_value,
// getpwuid_noshadow, getpwuid_noshadow_value, getpwuid_value, getusername,
// init_passwdless_pwcache.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/PwCache/Cache.hpp"
#include "Ostrel/PwCache/Entry.hpp"  // PwEntry, the 13-position password entry
#include "Ostrel/PwCache/Helpers.hpp"

namespace Ostrel::PwCache {

// A lookup that finds nothing because a system call failed (the password
// file cannot be opened, say) leaves that call's reason in errno; the
// warning it writes does not disturb it.
//
// Entry form: the entry, or the empty entry. The superuser's entry form also
// takes the encrypted password from the shadow file.
PwEntry getpwuid(std::string_view uid);
PwEntry getpwuid(uid_t uid);

// The password file could not be opened or read, or the system lookup
// failed: what() is the call, the path and the reason
// ("open(/etc/passwd): Permission denied"), code() the errno.
class Unreadable : public std::runtime_error {
 public:
  Unreadable(const std::string& text, int err) : std::runtime_error(text), err_(err) {}
  int code() const noexcept { return err_; }

 private:
  int err_;
};

// As getpwuid(uid), for a caller that must fail closed: the empty entry
// means that the password file was read and holds no such uid; a file that
// could not be opened or read throws Unreadable instead of looking like a
// missing account. The shadow file is consulted as getpwuid does.
PwEntry getpwuid_fail_closed(uid_t uid);
PwEntry getpwnam(std::string_view name);
// Value form: the login name / the uid, or nothing.
std::optional<std::string> getpwuid_value(std::string_view uid);
std::optional<std::string> getpwnam_value(std::string_view name);

// As above, never reading the shadow file.
PwEntry getpwuid_noshadow(std::string_view uid);
PwEntry getpwnam_noshadow(std::string_view name);
std::optional<std::string> getpwuid_noshadow_value(std::string_view uid);
std::optional<std::string> getpwnam_noshadow_value(std::string_view name);

// Home directory of a uid or name (the effective uid when absent). Every
// answer, a failed one too, is remembered until the cache is emptied.
std::optional<std::string> gethomedir(std::optional<std::string_view> uid_or_name = std::nullopt);

// The login name of a uid (the effective uid when absent), or nothing.
std::optional<std::string> getusername(std::optional<std::string_view> uid = std::nullopt);

// Hands over to Ostrel::PwCache::Build (which builds nothing: false).
bool init_passwdless_pwcache(const std::vector<std::string>& args = {});

// ---------------------------------------------------------------------------
// Internal operations. The public ones above use the system's sources; unit
// tests pass fixture files, an effective uid, a probe and a counting stat.

// Uid characters (gethomedir and _getpwuid): the decimal digits. The
// characters forbidden in login names are Find::FORBIDDEN_IN_VALUES.
inline constexpr std::string_view UID_CHARACTERS = "0123456789";
// The superuser's login name: the one uid-0 account cached under "2:0".
inline constexpr std::string_view SUPERUSER_NAME = "root";
// Records under these keys are trusted without looking at the files.
inline constexpr std::string_view FIXED_KEYS[] = {"0:ostrellogin", "2:0",  "0:mail",  "0:root",
                                                  "0:nobody",      "2:99", "0:ostrel"};

// What a lookup consults. The defaults are the system's: the account files,
// the process's effective uid, the nscd probe and stat(2).
struct Sources {
  const char* passwd_file = Helpers::PASSWD_FILE;
  const char* shadow_file = Helpers::SHADOW_FILE;
  std::optional<uid_t> euid;                            // nothing: geteuid()
  int (*nscd_probe)() = nullptr;                        // nullptr: NSCD::Check::nscd_is_running
  int (*stat_fn)(const char*, struct stat*) = nullptr;  // nullptr: stat(2)
  // A password file that cannot be opened or read, and a failed system
  // lookup, throw Unreadable instead of giving the empty entry.
  bool fail_closed = false;
};

// _WANT_ENCRYPTED_PASSWORD, set by every public lookup before it runs.
void _want_encrypted_password(bool want);
bool _want_encrypted_password();

// "<field>:<value>", a value that is empty or "0" written as "0".
std::string _pwkey(int field, std::string_view value);

// The entry of a uid / name; nothing for an unusable argument, the empty
// entry when there is no such account.
std::optional<PwEntry> _getpwuid(std::string_view uid, const Sources& sources = {});
std::optional<PwEntry> _getpwnam(std::string_view name, const Sources& sources = {});
// Value forms: element 0 (the login name) / element 2 (the uid).
std::optional<std::string> _getpwuid_value(std::string_view uid, const Sources& sources = {});
std::optional<std::string> _getpwnam_value(std::string_view name, const Sources& sources = {});
std::optional<std::string> _gethomedir(std::optional<std::string_view> uid_or_name, const Sources& sources = {});

// The cache, or else the account files: field 0 searches login names, 2 uids.
std::optional<PwEntry> _pwfunc(std::string_view value, int field, const Sources& sources = {});
// Stores the entry under its uid key (not for a uid-0 account other than the
// superuser) and its name key. Returns 1.
int _cache_pwdata(const PwEntry& pwdata, Cache::CacheMap& cache = Cache::_cache());

// The entry read from the account files (the empty entry when no line
// matches), or nothing when value or field is absent or value holds a
// forbidden character. A modification time not given (or 0) is taken from
// the file. Read failures throw.
std::optional<PwEntry> _getpwdata(std::optional<std::string_view> value, std::optional<int> field,
                                  std::optional<std::time_t> passwdmtime, std::optional<std::time_t> shadowmtime,
                                  bool lookup_encrypted_pass, const Sources& sources = {});
PwEntry _readpasswd(std::string_view value, int field, std::optional<std::time_t> passwdmtime,
                    std::optional<std::time_t> shadowmtime, const Sources& sources = {});
PwEntry _readshadow(std::string_view value, int field, std::optional<std::time_t> passwdmtime,
                    std::optional<std::time_t> shadowmtime, const Sources& sources = {});

}  // namespace Ostrel::PwCache
