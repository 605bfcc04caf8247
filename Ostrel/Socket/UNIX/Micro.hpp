// UNIX-domain socket addresses without the C library's fixed-size struct:
// the packed address is the 16-bit family (little-endian) followed by the
// name and a terminating NUL byte. A name whose first byte is the marker byte (NUL: the abstract
// namespace) is carried unchanged, so every byte after the family belongs
// to the name.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::Socket::UNIX::Micro {

inline constexpr std::size_t MAX_PATH_LENGTH = 107;

// Throws std::runtime_error for a name longer than MAX_PATH_LENGTH; the text
// gives the name, the excess and the maximum.
std::string micro_sockaddr_un(std::string_view name);
std::string unpack_sockaddr_un(std::string_view address);

// Creates a UNIX stream socket in handle (warning on failure) and connects
// it to name; true when connected, errno holding the reason otherwise (the
// socket's own error when no socket could be made). A name that is too long
// throws as micro_sockaddr_un does.
bool connect(Ostrel::Util::UniqueFd& handle, std::string_view name);

// The same with a non-blocking socket (it stays non-blocking) and a
// deadline: a UNIX-domain connect does not wait when the listener's backlog
// is full but fails with EAGAIN, and is then tried again, a little later
// each time, until deadline; errno is ETIMEDOUT when the deadline passed
// first. Any other failure returns at once, as connect() does.
bool connect_by(Ostrel::Util::UniqueFd& handle, std::string_view name, std::chrono::steady_clock::time_point deadline);

}  // namespace Ostrel::Socket::UNIX::Micro
