// The password entry: the one shape of every answer of the account lookup,
// whichever source it came from.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace Ostrel::PwCache
