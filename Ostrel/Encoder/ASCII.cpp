/*
 * Renders bytes as hexadecimal text through a digit table, high half first.
 */
#include "Ostrel/Encoder/ASCII.hpp"

namespace Ostrel::Encoder::ASCII {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  std::size_t j = 0;
  // With a signed char, bytes from 0x80 up could give a negative index.
  for (unsigned char c : bytes) {
    out[j++] = kDigits[c >> 4];
    out[j++] = kDigits[c & 0x0f];
  }
  return out;
}

}  // namespace Ostrel::Encoder::ASCII
