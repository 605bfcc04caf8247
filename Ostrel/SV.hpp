// Value hooks. Texts carry no taint mark in this program, so untaint is the
// identity; generated file names pass through it where a caller marks them
// as trusted.
#pragma once

#include <string>

namespace Ostrel::SV {

std::string untaint(std::string value);

}  // namespace Ostrel::SV
