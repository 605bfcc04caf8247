// Unbuffered reads straight from a descriptor, in large requests, retrying
// reads that a signal interrupted. Any other read failure throws
// std::runtime_error("Failed to read file: <strerror>").
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace Ostrel::LoadFile::ReadFast {

inline constexpr std::size_t READ_CHUNK = 262144;

// The failure thrown by both readers; code() is the read's errno.
class ReadError : public std::runtime_error {
 public:
  ReadError(const std::string& text, int err) : std::runtime_error(text), err_(err) {}
  int code() const noexcept { return err_; }

 private:
  int err_;
};

// One read(2) of up to length bytes. Without an offset the buffer's content
// is replaced by the bytes read; with one they are stored from that position
// and the buffer then ends with the last byte read (a gap past the old end is
// zero-filled). Returns the count, 0 at end of file.
std::size_t read_fast(int fd, std::string& buffer, std::size_t length,
                      std::optional<std::size_t> offset = std::nullopt);

// One read(2) of up to length bytes into dest, for a caller that keeps its
// own memory. Returns the count, 0 at end of file.
std::size_t read_into(int fd, char* dest, std::size_t length);

// Appends everything up to end of file (Util::read_all); the bytes read
// before a failure stay in the buffer.
void read_all_fast(int fd, std::string& buffer);

}  // namespace Ostrel::LoadFile::ReadFast
