// Value hooks. Texts carry no taint mark in this program, so untaint is the
// identity; generated file names pass through it where a caller marks them
// as trusted.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <string>

namespace Ostrel::SV {

std::string untaint(std::string value);

}  // namespace Ostrel::SV
