#include "Ostrel/SV.hpp"

#include <gtest/gtest.h>

#include <string>

// No text carries a taint mark here: untaint gives back every byte.
TEST(SV, UntaintKeepsEveryByte) {
  for (const std::string& s :
       {std::string(), std::string("/var/tmp/1.x__y.0123abcd.tmp"), std::string("a\0b\n\xff", 5)}) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(Ostrel::SV::untaint(s), s);
  }
}
