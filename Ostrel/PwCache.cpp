// Account lookup. Two sources give the same 13-position entry:
//
// - The C library's lookup (getpwuid(3), getpwnam(3)), only for an
//   unprivileged process and only while nscd runs, so that it is cheap; its
//   answers are not cached. The superuser never uses it: it would trust
//   whatever the name-service configuration says about the account that
//   the privileged road acts for.
// - Otherwise the password file itself, searched in chunks (PwCache/Find),
//   and for the superuser's entry form also the shadow file. What was read
//   is cached per process under the uid key and the name key, and trusted
//   while the password file's modification time (and for the superuser's
//   entry form the shadow file's) is unchanged: a changed time empties the
//   whole cache at once. Records under FIXED_KEYS are trusted without any
//   look at the files.
//
// A cached entry may hold an encrypted password (Cache::is_safe() is then
// false); the placeholder put in by Cache::pwmksafecache() makes such a
// record unusable for a lookup that wants the password, which then reads the
// shadow file again.
#include "Ostrel/PwCache.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "Ostrel/LoadFile/ReadFast.hpp"
#include "Ostrel/NSCD/Check.hpp"
#include "Ostrel/PwCache/Build.hpp"
#include "Ostrel/PwCache/Find.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::PwCache {

namespace {

bool want_encrypted_password_ = false;

uid_t effective_uid(const Sources& s) { return s.euid ? *s.euid : ::geteuid(); }

// The sources with the effective uid filled in: a lookup asks the system for
// it once and hands it down.
Sources with_euid(const Sources& s) {
  Sources out = s;
  if (!out.euid) out.euid = ::geteuid();
  return out;
}

int probe_nscd(const Sources& s) { return s.nscd_probe ? s.nscd_probe() : NSCD::Check::nscd_is_running(); }

// Modification time in whole seconds; nothing when the file cannot be examined.
std::optional<std::time_t> mtime_of(const char* path, const Sources& s) {
  struct stat st {};
  const int rc = s.stat_fn ? s.stat_fn(path, &st) : ::stat(path, &st);
  if (rc != 0) return std::nullopt;
  return st.st_mtim.tv_sec;
}

bool is_fixed_key(std::string_view key) {
  return std::find(std::begin(FIXED_KEYS), std::end(FIXED_KEYS), key) != std::end(FIXED_KEYS);
}

bool only_uid_characters(std::string_view s) { return s.find_first_not_of(UID_CHARACTERS) == std::string_view::npos; }

bool valid_name(std::string_view s) {
  return !s.empty() && s.find_first_of(Find::FORBIDDEN_IN_VALUES) == std::string_view::npos;
}

// A value that the key writes as 0.
bool is_zero(const PwEntry::Field& f) { return !f || f->empty() || *f == "0"; }

// The leading decimal number of a time element; 0 for anything else.
long long numeric(const PwEntry::Field& f) {
  if (!f) return 0;
  return std::strtoll(f->c_str(), nullptr, 10);
}

PwEntry from_passwd(const struct passwd& pw) {
  auto text = [](const char* s) { return PwEntry::Field(std::in_place, s ? s : ""); };
  return PwEntry({text(pw.pw_name), text(pw.pw_passwd), std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), text(""),
                  text(""), text(pw.pw_gecos), text(pw.pw_dir), text(pw.pw_shell), text("-1"), text("-1"), text("0"),
                  text("0")});
}

// The C library's answer; the empty entry when it knows no such account.
// A failed lookup gives the empty entry too, with errno set, or throws
// Unreadable when fail_closed.
template <class Call>
PwEntry system_lookup(Call call, bool fail_closed = false) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024, '\0');
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = call(&pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result) {
      if (rc != 0 && fail_closed) throw Unreadable(Util::syserr("getpwuid_r", Helpers::PASSWD_FILE, rc), rc);
      if (rc != 0) errno = rc;
      return PwEntry();
    }
    return from_passwd(pw);
  }
}

PwEntry system_getpwuid(std::string_view uid_text, bool fail_closed) {
  // Digits only (checked by the caller); too large a number is no account.
  unsigned long long v = 0;
  for (char c : uid_text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<uid_t>(-1)) return PwEntry();
  }
  const uid_t uid = static_cast<uid_t>(v);
  return system_lookup(
      [uid](struct passwd* pw, char* b, std::size_t n, struct passwd** r) { return ::getpwuid_r(uid, pw, b, n, r); },
      fail_closed);
}

PwEntry system_getpwnam(std::string_view name) {
  const std::string n(name);  // holds no NUL (checked by the caller)
  return system_lookup([&n](struct passwd* pw, char* b, std::size_t len, struct passwd** r) {
    return ::getpwnam_r(n.c_str(), pw, b, len, r);
  });
}

// The system lookup answers alone when the cache has no record under the
// key, the process is unprivileged, no substitute is installed and nscd
// runs; tested in this order, the probe last.
bool use_system_lookup(const std::string& key, const Sources& s) {
  return !Cache::_cache().contains(key) && effective_uid(s) != 0 && !Helpers::istied() && probe_nscd(s) == 1;
}

std::optional<std::string> element(const std::optional<PwEntry>& e, std::size_t i) {
  if (!e || e->empty()) return std::nullopt;
  return (*e)[i];
}

}  // namespace

void _want_encrypted_password(bool want) { want_encrypted_password_ = want; }
bool _want_encrypted_password() { return want_encrypted_password_; }

std::string _pwkey(int field, std::string_view value) {
  std::string key = std::to_string(field);
  key += ':';
  if (value.empty() || value == "0")
    key += '0';
  else
    key += value;
  return key;
}

// ---- public operations ------------------------------------------------------

PwEntry getpwuid(std::string_view uid) {
  _want_encrypted_password(true);
  return _getpwuid(uid).value_or(PwEntry());
}
PwEntry getpwuid(uid_t uid) { return getpwuid(std::string_view(std::to_string(uid))); }
PwEntry getpwuid_fail_closed(uid_t uid) {
  _want_encrypted_password(true);
  Sources sources;
  sources.fail_closed = true;
  return _getpwuid(std::to_string(uid), sources).value_or(PwEntry());
}
PwEntry getpwnam(std::string_view name) {
  _want_encrypted_password(true);
  return _getpwnam(name).value_or(PwEntry());
}
std::optional<std::string> getpwuid_value(std::string_view uid) {
  _want_encrypted_password(false);
  return _getpwuid_value(uid);
}
std::optional<std::string> getpwnam_value(std::string_view name) {
  _want_encrypted_password(false);
  return _getpwnam_value(name);
}

PwEntry getpwuid_noshadow(std::string_view uid) {
  _want_encrypted_password(false);
  return _getpwuid(uid).value_or(PwEntry());
}
PwEntry getpwnam_noshadow(std::string_view name) {
  _want_encrypted_password(false);
  return _getpwnam(name).value_or(PwEntry());
}
std::optional<std::string> getpwuid_noshadow_value(std::string_view uid) {
  _want_encrypted_password(false);
  return _getpwuid_value(uid);
}
std::optional<std::string> getpwnam_noshadow_value(std::string_view name) {
  _want_encrypted_password(false);
  return _getpwnam_value(name);
}

std::optional<std::string> gethomedir(std::optional<std::string_view> uid_or_name) { return _gethomedir(uid_or_name); }

std::optional<std::string> getusername(std::optional<std::string_view> uid) {
  _want_encrypted_password(false);
  if (uid) return _getpwuid_value(*uid);
  return _getpwuid_value(std::to_string(::geteuid()));
}

bool init_passwdless_pwcache(const std::vector<std::string>& args) { return Build::init_passwdless_pwcache(args); }

// ---- the lookup -------------------------------------------------------------

std::optional<PwEntry> _getpwuid(std::string_view uid, const Sources& given) {
  if (uid.empty() || !only_uid_characters(uid)) return std::nullopt;
  const Sources sources = with_euid(given);
  if (use_system_lookup(_pwkey(2, uid), sources)) return system_getpwuid(uid, sources.fail_closed);
  return _pwfunc(uid, 2, sources);
}

std::optional<PwEntry> _getpwnam(std::string_view name, const Sources& given) {
  if (!valid_name(name)) return std::nullopt;
  const Sources sources = with_euid(given);
  if (use_system_lookup(_pwkey(0, name), sources)) return system_getpwnam(name);
  return _pwfunc(name, 0, sources);
}

std::optional<std::string> _getpwuid_value(std::string_view uid, const Sources& sources) {
  return element(_getpwuid(uid, sources), 0);
}

std::optional<std::string> _getpwnam_value(std::string_view name, const Sources& sources) {
  return element(_getpwnam(name, sources), 2);
}

std::optional<std::string> _gethomedir(std::optional<std::string_view> uid_or_name, const Sources& given) {
  const Sources sources = uid_or_name ? given : with_euid(given);
  const std::string arg = uid_or_name ? std::string(*uid_or_name) : std::to_string(effective_uid(sources));
  Cache::HomedirCache& homes = Cache::_homedir_cache();
  if (auto it = homes.find(arg); it != homes.end()) return it->second;
  _want_encrypted_password(false);
  const std::optional<PwEntry> entry = only_uid_characters(arg) ? _getpwuid(arg, sources) : _getpwnam(arg, sources);
  std::optional<std::string> home = element(entry, 7);
  homes[arg] = home;
  return home;
}

std::optional<PwEntry> _pwfunc(std::string_view value, int field, const Sources& sources) {
  const std::string key = _pwkey(field, value);

  if (Helpers::istied()) {
    const Cache::CacheMap* tie = Helpers::tiedto();
    if (!tie) return std::nullopt;
    auto it = tie->find(key);
    if (it == tie->end()) return std::nullopt;
    return it->second.contents;
  }

  const bool lookup_encrypted_pass = _want_encrypted_password() && effective_uid(sources) == 0;
  std::optional<std::time_t> passwdmtime;
  std::optional<std::time_t> hpasswdmtime;

  Cache::CacheMap& cache = Cache::_cache();
  if (auto it = cache.find(key); it != cache.end()) {
    const Cache::CacheRecord& record = it->second;
    const bool usable = !lookup_encrypted_pass || (record.contents && (*record.contents)[1] != Cache::SAFE_PLACEHOLDER);
    if (usable) {
      if (is_fixed_key(key)) return record.contents;
      passwdmtime = mtime_of(sources.passwd_file, sources);
      hpasswdmtime = lookup_encrypted_pass ? mtime_of(sources.shadow_file, sources) : std::optional<std::time_t>(0);
      const bool stale =
          (lookup_encrypted_pass && hpasswdmtime.value_or(0) != 0 && *hpasswdmtime != record.hcachetime) ||
          (passwdmtime.value_or(0) != 0 && *passwdmtime != record.cachetime);
      if (!stale) return record.contents;
      if (record.contents) Cache::clear();  // record is gone from here on
    }
  }

  std::optional<PwEntry> pwdata = _getpwdata(value, field, passwdmtime, hpasswdmtime, lookup_encrypted_pass, sources);
  if (pwdata && !pwdata->empty()) _cache_pwdata(*pwdata);
  return pwdata;
}

int _cache_pwdata(const PwEntry& pwdata, Cache::CacheMap& cache) {
  const Cache::CacheRecord record{numeric(pwdata[11]), numeric(pwdata[12]), pwdata};
  const PwEntry::Field& uid = pwdata[2];
  const PwEntry::Field& name = pwdata[0];
  if (!is_zero(uid) || name == SUPERUSER_NAME) cache[_pwkey(2, uid.value_or(""))] = record;
  cache[_pwkey(0, name.value_or(""))] = record;
  return 1;
}

// ---- the account files ------------------------------------------------------

std::optional<PwEntry> _getpwdata(std::optional<std::string_view> value, std::optional<int> field,
                                  std::optional<std::time_t> passwdmtime, std::optional<std::time_t> shadowmtime,
                                  bool lookup_encrypted_pass, const Sources& sources) {
  if (!value || !field) return std::nullopt;
  if (value->find_first_of(Find::FORBIDDEN_IN_VALUES) != std::string_view::npos) return std::nullopt;
  if (lookup_encrypted_pass) return _readshadow(*value, *field, passwdmtime, shadowmtime, sources);
  return _readpasswd(*value, *field, passwdmtime, shadowmtime, sources);
}

PwEntry _readpasswd(std::string_view value, int field, std::optional<std::time_t> passwdmtime,
                    std::optional<std::time_t> shadowmtime, const Sources& sources) {
  if (passwdmtime.value_or(0) == 0) passwdmtime = mtime_of(sources.passwd_file, sources);
  Util::UniqueFd fd(::open(sources.passwd_file, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (sources.fail_closed) throw Unreadable(Util::syserr("open", sources.passwd_file, err), err);
    Helpers::cluck("Cannot read the password file: " + Util::syserr("open", sources.passwd_file, err));
    return PwEntry();
  }
  std::vector<std::string> f;
  try {
    f = Find::field_with_value_in_pw_file(fd.get(), field, value);
  } catch (const LoadFile::ReadFast::ReadError& e) {
    if (!sources.fail_closed) throw;
    throw Unreadable(Util::syserr("read", sources.passwd_file, e.code()), e.code());
  }
  if (f.empty()) return PwEntry();
  auto at = [&f](std::size_t i) -> PwEntry::Field {
    if (i < f.size()) return f[i];
    return std::nullopt;
  };
  std::array<PwEntry::Field, PwEntry::kSize> e;
  e[0] = at(0);
  e[1] = at(1);
  e[2] = at(2);
  e[3] = at(3);
  e[4] = "";
  e[5] = "";
  e[6] = at(4);
  e[7] = at(5);
  e[8] = at(6);
  e[9] = "-1";
  e[10] = "-1";
  if (passwdmtime) e[11] = std::to_string(*passwdmtime);
  e[12] = shadowmtime.value_or(0) != 0 ? PwEntry::Field(std::to_string(*shadowmtime)) : e[11];
  return PwEntry(std::move(e));
}

PwEntry _readshadow(std::string_view value, int field, std::optional<std::time_t> passwdmtime,
                    std::optional<std::time_t> shadowmtime, const Sources& sources) {
  if (passwdmtime.value_or(0) == 0) passwdmtime = mtime_of(sources.passwd_file, sources);
  if (shadowmtime.value_or(0) == 0) shadowmtime = mtime_of(sources.shadow_file, sources);
  PwEntry entry = _readpasswd(value, field, passwdmtime, shadowmtime, sources);
  if (entry.empty()) return entry;

  const std::string name = entry.login_name().value_or("");
  Util::UniqueFd fd(::open(sources.shadow_file, O_RDONLY | O_CLOEXEC));
  if (fd) {
    const std::vector<std::string> s = Find::field_with_value_in_pw_file(fd.get(), 0, name);
    if (!s.empty()) {
      auto at = [&s](std::size_t i) -> PwEntry::Field {
        if (i < s.size()) return s[i];
        return std::nullopt;
      };
      entry[1] = at(1);
      entry[9] = at(5);
      entry[10] = at(2);
      entry[11] = passwdmtime ? PwEntry::Field(std::to_string(*passwdmtime)) : std::nullopt;
      entry[12] = shadowmtime ? PwEntry::Field(std::to_string(*shadowmtime)) : std::nullopt;
      fd.reset();
      Cache::is_safe(false);
      return entry;
    }
  } else {
    Helpers::cluck("Cannot read the shadow file: " + Util::syserr("open", sources.shadow_file, errno));
  }
  Helpers::cluck("No shadow entry for " + name + " in " + sources.shadow_file);
  return entry;
}

}  // namespace Ostrel::PwCache
