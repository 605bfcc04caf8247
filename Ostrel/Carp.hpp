// Call-trace helper: a message extended with the return addresses of the
// calls that led to it.
#pragma once

#include <string>
#include <string_view>

namespace Ostrel::Carp {

std::string safe_longmess(std::string_view message);

}  // namespace Ostrel::Carp
