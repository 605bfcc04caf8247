// Random bytes from the kernel (getrandom(2)).
#pragma once

#include <cstddef>
#include <string>

namespace Ostrel::Rand::Get {

// length random bytes (16 by default); throws on failure.
std::string getranddata(std::size_t length = 16);

}  // namespace Ostrel::Rand::Get
