/*
 * Classifies and compares descriptors and builds select(2) bit sets; both to_bitmask overloads
 * share one template.
 */
#include "Ostrel/FHUtils/Tiny.hpp"

#include <stdexcept>

namespace Ostrel::FHUtils::Tiny {

namespace {
template <class Range>
std::string bitmask_of(const Range& fds) {
  std::string out;
  for (int fd : fds) {
    if (fd < 0) throw std::invalid_argument("to_bitmask: negative descriptor " + std::to_string(fd));
    const auto byte = static_cast<std::size_t>(fd) / 8;
    if (out.size() <= byte) out.resize(byte + 1, '\0');
    // The cast stops a byte of 0x80 or more from being sign-extended. Descriptors 3 and 9 give
    // bytes 0x08 and 0x02; a repeated one changes nothing.
    out[byte] = static_cast<char>(static_cast<unsigned char>(out[byte]) | (1u << (fd % 8)));
  }
  return out;
}
}  // namespace

bool is_a(const HandleOrPath& value) { return std::holds_alternative<int>(value); }

bool are_same(int fd1, int fd2) { return fd1 != 0 && fd1 != -1 && fd1 == fd2; }

// A handle equals itself even when it holds 0 or -1.
bool are_same(const Util::UniqueFd& h1, const Util::UniqueFd& h2) { return &h1 == &h2 || are_same(h1.get(), h2.get()); }

std::string to_bitmask(std::initializer_list<int> fds) { return bitmask_of(fds); }
std::string to_bitmask(const std::vector<int>& fds) { return bitmask_of(fds); }

}  // namespace Ostrel::FHUtils::Tiny
