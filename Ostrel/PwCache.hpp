// Account lookup by uid and by login name, with an in-process cache. See the
// header comment of PwCache.cpp for the two sources (the system lookup while
// nscd runs, else the account files themselves).
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::PwCache {

// The 13-position password entry. An empty entry (no positions) means "no
// such account"; a position may be absent, which is not the same as empty.
//   0 login name, 1 password, 2 uid, 3 gid, 4 and 5 empty, 6 comment,
//   7 home directory, 8 login shell, 9 and 10 shadow data or "-1",
//   11 and 12 modification times of the account files or "0".
class PwEntry {
 public:
  static constexpr std::size_t kSize = 13;
  using Field = std::optional<std::string>;

  PwEntry() = default;  // the empty entry
  explicit PwEntry(std::array<Field, kSize> fields) : fields_(std::move(fields)), present_(true) {}

  bool empty() const noexcept { return !present_; }
  const Field& operator[](std::size_t i) const { return fields_.at(i); }
  Field& operator[](std::size_t i) { return fields_.at(i); }

  const Field& login_name() const { return fields_[0]; }
  const Field& uid() const { return fields_[2]; }
  const Field& home_dir() const { return fields_[7]; }
  const Field& login_shell() const { return fields_[8]; }

  friend bool operator==(const PwEntry&, const PwEntry&) = default;

 private:
  std::array<Field, kSize> fields_{};
  bool present_ = false;
};

// Entry form: the entry, or the empty entry.
PwEntry getpwuid(std::string_view uid);
PwEntry getpwuid(uid_t uid);
PwEntry getpwnam(std::string_view name);
// Value form: the login name / the uid, or nothing.
std::optional<std::string> getpwuid_value(std::string_view uid);
std::optional<std::string> getpwnam_value(std::string_view name);

// Home directory of a uid or name (the effective uid when absent).
std::optional<std::string> gethomedir(std::optional<std::string_view> uid_or_name = std::nullopt);

}  // namespace Ostrel::PwCache
