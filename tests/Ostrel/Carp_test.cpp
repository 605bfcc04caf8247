#include "Ostrel/Carp.hpp"

#include <gtest/gtest.h>

TEST(Carp, MessageThenReturnAddresses) {
  const std::string m = Ostrel::Carp::safe_longmess(std::string("bad\0thing", 9));
  ASSERT_EQ(m.rfind(std::string("bad\0thing at 0x", 15), 0), 0u) << m;
}
