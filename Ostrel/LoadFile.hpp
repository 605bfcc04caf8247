// Whole-file loading. loadfile returns nothing and leaves the reason in
// errno; an empty file gives the empty text with errno untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::LoadFile {

std::optional<std::string> loadfile(const std::string& path);

}  // namespace Ostrel::LoadFile
