// Creates a directory with its missing parents, after squeezing doubled
// separators and refusing paths that climb above their starting point
// through "..". A path with a parent reference is rewritten component by
// component (and warned about); a reference that would leave the start is
// refused. Every refusal is a warning through the logger and a false result.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): safemkdir_or_die.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::SafeDir::MK {

inline constexpr mode_t DEFAULT_PERMISSIONS = 0755;
inline constexpr std::size_t MAX_COMPONENTS = 100;

// Makes sure path is a directory. mode, when given, is a text: empty means
// no mode; a text beginning with "0" is octal (at least 3 characters, only
// 0-7, else DEFAULT_PERMISSIONS); any other text is a decimal number (only
// 0-9 and at most 07777, else DEFAULT_PERMISSIONS). New directories get the
// mode (or DEFAULT_PERMISSIONS) less the umask; an existing directory that
// is not a symbolic link gets the mode applied.
//
// Result: a positive value on success (1 for an existing directory, or the
// number of directories created), 0 or nothing on failure; some failures
// set errno to ENOTDIR. created, when given, receives every directory made,
// outermost first. (The third, ignored, argument of the historical
// interface is left out.)
std::optional<int> safemkdir(std::string_view path, std::optional<std::string_view> mode = std::nullopt,
                             std::vector<std::string>* created = nullptr);

// safemkdir, or Ostrel::Exception::IO::DirectoryCreateError with "path"
// and "error" (errno right after the failure, decimal).
int safemkdir_or_die(std::string_view path, std::optional<std::string_view> mode = std::nullopt,
                     std::vector<std::string>* created = nullptr);

// 1 when the path holds ".." as a whole component, else 0.
int _has_dot_dot(std::string_view path);

}  // namespace Ostrel::SafeDir::MK
