/*
 * Hands back the text it was given, unchanged, by moving it.
 */
#include "Ostrel/SV.hpp"

namespace Ostrel::SV {

std::string untaint(std::string value) { return value; }

}  // namespace Ostrel::SV
