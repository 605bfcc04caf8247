/*
 * Checks hex encoding of empty text, of control and high bytes, and of letters.
 */
#include "Ostrel/Encoder/ASCII.hpp"

#include <gtest/gtest.h>

TEST(EncoderASCII, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(Ostrel::Encoder::ASCII::to_hex(""), "");
  // The explicit length 5 keeps the text from ending at its leading zero byte.
  EXPECT_EQ(Ostrel::Encoder::ASCII::to_hex(std::string("\x00\x0f\xc3\x28\xff", 5)), "000fc328ff");
  EXPECT_EQ(Ostrel::Encoder::ASCII::to_hex("AZ"), "415a");
}
