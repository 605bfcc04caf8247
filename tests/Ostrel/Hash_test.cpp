/*
 * Holds both hash functions to the same fixed 32-bit FNV-1a results, so changing either to another
 * algorithm fails here, as does reading the text as signed or NUL-terminated characters.
 */
#include "Ostrel/Hash.hpp"

#include <gtest/gtest.h>

#include <string>

using Ostrel::Hash::fnv1a_32;
using Ostrel::Hash::get_fastest_hash;

TEST(Hash, PublishedFnv1a32Vectors) {
  struct Case {
    std::string text;
    std::uint32_t hash;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      // Bytes above 0x7f are taken unsigned, and a NUL byte counts.
      {"\xff", 0x7a0b824eu},
      {std::string("\0", 1), 0x050c5d1fu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fnv1a_32(c.text), c.hash);
    EXPECT_EQ(get_fastest_hash(c.text), c.hash);
  }
}
