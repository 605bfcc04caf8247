/*
 * Checks how a list of flag names becomes one OR-ed number and how single names are looked up.
 * Results are cached under the names joined with "|" in the order given, and the tests read that
 * cache directly.
 */
#include "Ostrel/Fcntl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Ostrel/Fcntl/Constants.hpp"

using Ostrel::Fcntl::or_flags;

TEST(OrFlags, CombinesNamedFlags) {
  struct Case {
    std::vector<std::string_view> names;
    long expected;
  };
  // O_RDWR is 2 and O_CREAT is 64, which makes 66; no names at all make 0.
  const Case cases[] = {
      {{}, 0},
      {{"O_RDWR", "O_CREAT"}, 66},
      {{"O_RDONLY"}, 0},
      {{"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"},
       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC},
      {{"O_RDONLY", "O_RDWR"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    EXPECT_EQ(or_flags(c.names), c.expected);
    EXPECT_EQ(or_flags(c.names), c.expected);  // the cached answer
  }
  EXPECT_EQ(Ostrel::Fcntl::CACHE().at("O_RDWR|O_CREAT"), 66);
  EXPECT_EQ(Ostrel::Fcntl::CONSTANTS().at("O_CREAT"), 64);
}

TEST(OrFlags, UnknownNameIsNamedAndNothingIsCached) {
  try {
    or_flags({"O_RDWR", "O_BOGUS"});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "or_flags: there is no flag called \"O_BOGUS\" in Ostrel::Fcntl::Constants");
  }
  // An entry left behind would let a second call with the bad name return a number instead of
  // throwing.
  EXPECT_EQ(Ostrel::Fcntl::CACHE().count("O_RDWR|O_BOGUS"), 0u);
  // Names are matched exactly.
  EXPECT_THROW(or_flags({"o_rdwr"}), std::runtime_error);
  EXPECT_THROW(or_flags({"O_RDWR "}), std::runtime_error);
}

TEST(FcntlConstants, LookupByName) {
  EXPECT_EQ(Ostrel::Fcntl::Constants::lookup("SEEK_END"), SEEK_END);
  EXPECT_EQ(Ostrel::Fcntl::Constants::lookup("S_IFDIR"), 040000);
  // Here an unknown name is an empty optional, where or_flags throws.
  EXPECT_EQ(Ostrel::Fcntl::Constants::lookup("O_CREATE"), std::nullopt);
}
