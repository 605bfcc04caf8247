// Small helpers for telling descriptors from paths, comparing descriptors
// and building select(2) descriptor sets.
//
// A file handle here is an open descriptor (an int, or a UniqueFd that owns
// one); a path is text. HandleOrPath is how an operation accepts either.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::FHUtils::Tiny {

using HandleOrPath = std::variant<int, std::string>;

// True for a descriptor, false for a path.
bool is_a(const HandleOrPath& value);

// True when both descriptors are equal and neither is 0 or -1.
bool are_same(int fd1, int fd2);
// True when both are the same object, or by the descriptor rule above.
bool are_same(const Util::UniqueFd& h1, const Util::UniqueFd& h2);

// Bit n set for each descriptor n: bit n % 8 (from the least significant) of
// byte n / 8, as long as the highest descriptor needs. to_bitmask({9}) is
// "\x00\x02". Throws std::invalid_argument for a negative descriptor.
std::string to_bitmask(std::initializer_list<int> fds);
std::string to_bitmask(const std::vector<int>& fds);

}  // namespace Ostrel::FHUtils::Tiny
