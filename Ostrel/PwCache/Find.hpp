// Finds one account in a password-format file (passwd(5), shadow(5)) without
// parsing it line by line: the file is read in large chunks, each chunk is
// searched for the value with a block scan (Scan.hpp), and only the
// matching line is split. Large hosting servers have tens of thousands of
// accounts, and this runs on every invocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::PwCache::Find {

// The largest amount read from the file in one request.
inline constexpr std::size_t PW_CHUNK_SIZE = 131072;

// A search value holding one of these could match across a field or a line;
// such a value is refused.
inline constexpr std::string_view FORBIDDEN_IN_VALUES{":\n\0", 3};

// Reads fd from its current position to the first line whose field number
// `field` (0 = first) equals value, and returns that line's fields (split at
// every colon, trailing empty fields dropped); an empty list when no line
// matches or value holds a forbidden character. With lc_flag, letters match
// regardless of case (ASCII); the fields are returned as the file has them.
// A read failure throws (see ReadFast::read_into).
std::vector<std::string> field_with_value_in_pw_file(int fd, int field, std::string_view value, bool lc_flag = false);

// Splits a line at every colon and drops the trailing empty fields.
std::vector<std::string> split_pw_line(std::string_view line);

}  // namespace Ostrel::PwCache::Find
