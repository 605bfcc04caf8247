// Finds the system's own executable for a command name, for the hand-over of
// an ordinary caller. The system copy may have been replaced by a symbolic
// link to this program family (whose files are named "vorrel_..."); the real
// executable then lies beside the link under a relinked name,
//   <ROOT_BIN>/<name><RELINK_POSTFIX><generation>   e.g. /usr/bin/crontab.relink.12
// and the copy with the highest generation number is the one to run. This
// keeps the hand-over from starting this program again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::Vorrel {

inline constexpr std::string_view ROOT_BIN = "/usr/bin";
// Placed between the command name and the generation number of a relinked
// copy. The generation is the digits that end the entry name (the pattern
// tail "([0-9]+)$").
inline constexpr std::string_view RELINK_POSTFIX = ".relink.";
inline constexpr std::string_view SYSTEM_USR_LOCAL_BIN_DIR = "/usr/local/bin";
inline constexpr std::string_view SYSTEM_BIN_DIR = "/bin";

// The absolute path of the system executable for name, or nothing (absent
// name, nothing executable, or a link to this program with no usable
// relinked copy). Never throws for a file-system failure.
std::optional<std::string> get_system_binary(std::optional<std::string_view> name);

// The same with the directory as a parameter, for tests.
std::optional<std::string> _get_system_binary(std::string_view root_bin, std::string_view name);

// The generation number's digits when entry_name holds name + RELINK_POSTFIX
// followed by digits up to its end (the search is not anchored at the start).
std::optional<std::string_view> _relink_generation(std::string_view entry_name, std::string_view name);

// Compares two runs of decimal digits as numbers, whatever their length:
// negative, 0 or positive like strcmp.
int _compare_decimal(std::string_view a, std::string_view b);

}  // namespace Ostrel::Vorrel
