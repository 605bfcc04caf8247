#include "Ostrel/Carp.hpp"

#include <gtest/gtest.h>

TEST(Carp, MessageThenReturnAddressesRelativeToTheProgram) {
  const std::string m = Ostrel::Carp::safe_longmess(std::string("bad\0thing", 9));
  // The caller of safe_longmess is this test, inside the executable: its
  // address is written as an offset, which stays the same from run to run.
  ASSERT_EQ(m.rfind(std::string("bad\0thing at exe+0x", 19), 0), 0u) << m;
}
