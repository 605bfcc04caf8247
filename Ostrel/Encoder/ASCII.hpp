// Hexadecimal rendering of bytes, for messages about data that may not be
// printable.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <string>
#include <string_view>

namespace Ostrel::Encoder::ASCII {

// Two lower-case hexadecimal digits per byte, nothing between them.
std::string to_hex(std::string_view bytes);

}  // namespace Ostrel::Encoder::ASCII
