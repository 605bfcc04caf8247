// The relinked-copy search reads ROOT_BIN once, in the order the system lists
// it, and keeps the entry with the highest generation number. Generation
// numbers are compared as digit strings (leading zeros dropped, then by
// length, then bytewise), so a number of any length compares correctly and
// nothing overflows.
#include "Ostrel/Vorrel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Ostrel/Util/UniqueDir.hpp"

namespace Ostrel::Vorrel {
namespace {

constexpr std::string_view kThisProgramMark = "/vorrel_";

bool executable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

// The link's own target text, read once and not resolved further; nothing
// when path is not a symbolic link.
std::optional<std::string> link_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string buf(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::string();  // a link whose text cannot be read holds no mark
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string_view strip_zeros(std::string_view digits) {
  size_t i = digits.find_first_not_of('0');
  return i == std::string_view::npos ? std::string_view() : digits.substr(i);
}

}  // namespace

int _compare_decimal(std::string_view a, std::string_view b) {
  a = strip_zeros(a);
  b = strip_zeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::optional<std::string_view> _relink_generation(std::string_view entry_name, std::string_view name) {
  std::string needle(name);
  needle += RELINK_POSTFIX;
  // Only an occurrence whose remainder is all digits can match "([0-9]+)$";
  // the leftmost such occurrence is the one a regular-expression search finds.
  for (size_t at = entry_name.find(needle); at != std::string_view::npos; at = entry_name.find(needle, at + 1)) {
    std::string_view rest = entry_name.substr(at + needle.size());
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) return rest;
  }
  return std::nullopt;
}

std::optional<std::string> _get_system_binary(std::string_view root_bin, std::string_view name) {
  std::string candidate = join(root_bin, name);
  if (!executable(candidate)) return std::nullopt;

  std::optional<std::string> target = link_target(candidate);
  if (!target || target->find(kThisProgramMark) == std::string::npos) return candidate;

  Util::UniqueDir dir(::opendir(std::string(root_bin).c_str()));
  if (!dir) return std::nullopt;
  std::optional<std::string> chosen_name;
  std::string chosen_number;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view entry_name(entry->d_name);
    std::optional<std::string_view> number = _relink_generation(entry_name, name);
    if (!number) continue;
    if (!chosen_name || strip_zeros(chosen_number).empty() || _compare_decimal(chosen_number, *number) < 0) {
      chosen_name = std::string(entry_name);
      chosen_number = std::string(*number);
    }
  }
  if (!chosen_name) return std::nullopt;
  std::string path = join(root_bin, *chosen_name);
  if (!executable(path)) return std::nullopt;
  return path;
}

std::optional<std::string> get_system_binary(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return _get_system_binary(ROOT_BIN, *name);
}

}  // namespace Ostrel::Vorrel
