// The 32-bit FNV-1a hash, from which the random part of temporary names is
// formed. Not a cryptographic hash: it only spreads its input over 32 bits.
#pragma once

#include <cstdint>
#include <string_view>

namespace Ostrel::Hash {

// The published FNV-1a 32-bit parameters.
inline constexpr std::uint64_t FNV1_32A_INIT = 2166136261u;  // offset basis
inline constexpr std::uint64_t FNV_32_PRIME = 16777619u;
inline constexpr std::uint64_t FNV_32_MOD = 4294967296u;  // 2^32

// FNV-1a over the bytes of text; the empty text gives FNV1_32A_INIT.
std::uint32_t fnv1a_32(std::string_view text) noexcept;

// The same hash, for callers that only need some fast hash.
std::uint32_t get_fastest_hash(std::string_view text) noexcept;

}  // namespace Ostrel::Hash
