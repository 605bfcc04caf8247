#include "Ostrel/Hash.hpp"

namespace Ostrel::Hash {

std::uint32_t fnv1a_32(std::string_view text) noexcept {
  // A value below 2^32 times the prime stays below 2^57: exact in 64 bits.
  std::uint64_t h = FNV1_32A_INIT;
  for (unsigned char c : text) {
    h ^= c;
    h = (h * FNV_32_PRIME) % FNV_32_MOD;
  }
  return static_cast<std::uint32_t>(h);
}

std::uint32_t get_fastest_hash(std::string_view text) noexcept { return fnv1a_32(text); }

}  // namespace Ostrel::Hash
