// Numeric system constants by name, with the values of Linux on x86-64.
// The names are C library macros, so they cannot be C++ identifiers where
// the system headers are included: they are a table of (name, value) with a
// lookup by name. Constants.cpp checks every value against the system
// headers at compile time.
//
// This component is library surface that the programs here do not call: it is
// kept and tested, and --gc-sections leaves it out of them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace Ostrel::Fcntl::Constants {

struct Constant {
  std::string_view name;
  long value;
};

inline constexpr std::array<Constant, 35> TABLE{{
    // open flags
    {"O_RDONLY", 0},
    {"O_WRONLY", 01},
    {"O_RDWR", 02},
    {"O_ACCMODE", 03},
    {"O_CREAT", 0100},
    {"O_EXCL", 0200},
    {"O_TRUNC", 01000},
    {"O_APPEND", 02000},
    {"O_NONBLOCK", 04000},
    {"O_DIRECTORY", 0200000},
    {"O_NOFOLLOW", 0400000},
    {"O_CLOEXEC", 02000000},
    // descriptor control
    {"F_GETFD", 1},
    {"F_SETFD", 2},
    {"F_GETFL", 3},
    {"F_SETFL", 4},
    {"FD_CLOEXEC", 1},
    // advisory locks
    {"LOCK_SH", 1},
    {"LOCK_EX", 2},
    {"LOCK_NB", 4},
    {"LOCK_UN", 8},
    // seek origins
    {"SEEK_SET", 0},
    {"SEEK_CUR", 1},
    {"SEEK_END", 2},
    // file mode bits
    {"S_IFMT", 0170000},
    {"S_IFSOCK", 0140000},
    {"S_IFLNK", 0120000},
    {"S_IFREG", 0100000},
    {"S_IFBLK", 060000},
    {"S_IFDIR", 040000},
    {"S_IFCHR", 020000},
    {"S_IFIFO", 010000},
    {"S_ISUID", 04000},
    {"S_ISGID", 02000},
    {"S_IWOTH", 02},
}};

// The value of the named constant, or nothing when there is no such name.
constexpr std::optional<long> lookup(std::string_view name) {
  for (const Constant& c : TABLE)
    if (c.name == name) return c.value;
  return std::nullopt;
}

}  // namespace Ostrel::Fcntl::Constants
