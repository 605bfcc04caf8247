// Hexadecimal rendering of bytes, for messages about data that may not be
// printable.
#pragma once

#include <string>
#include <string_view>

namespace Ostrel::Encoder::ASCII {

// Two lower-case hexadecimal digits per byte, nothing between them.
std::string to_hex(std::string_view bytes);

}  // namespace Ostrel::Encoder::ASCII
