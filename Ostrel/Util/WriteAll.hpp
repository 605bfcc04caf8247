// Writes a whole buffer to a descriptor with write(2), retrying writes that a
// signal interrupted and continuing after short writes. The one loop that
// every direct write to a descriptor in the program goes through.
#pragma once

#include <string_view>

namespace Ostrel::Util {

// True when every byte was written; false at the first failure (errno then
// holds its reason) or when a write wrote nothing (errno EIO).
bool write_all(int fd, std::string_view data) noexcept;

}  // namespace Ostrel::Util
