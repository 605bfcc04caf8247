// Random bytes from the kernel (getrandom(2)).
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <cstddef>
#include <string>

namespace Ostrel::Rand::Get {

// length random bytes (16 by default); throws on failure.
std::string getranddata(std::size_t length = 16);

}  // namespace Ostrel::Rand::Get
