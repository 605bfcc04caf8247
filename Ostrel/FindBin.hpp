// Finds an executable by name in a list of directories, with a process-wide
// cache keyed by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::FindBin {

// Searches the default path. Nothing when not found.
std::optional<std::string> findbin(std::string_view name);

}  // namespace Ostrel::FindBin
