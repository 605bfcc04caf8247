// Open-flag words from flag names, cached per combination.
#pragma once

#include <string_view>
#include <vector>

namespace Ostrel::Fcntl {

// Bitwise OR of the named constants of Ostrel::Fcntl::Constants; 0 for no
// names. Throws std::runtime_error naming an unknown constant.
long or_flags(const std::vector<std::string_view>& names);

}  // namespace Ostrel::Fcntl
