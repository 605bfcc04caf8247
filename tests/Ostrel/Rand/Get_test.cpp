/*
 * Checks that random data has the length asked for, sixteen bytes by default, and that two large
 * draws differ.
 */
#include "Ostrel/Rand/Get.hpp"

#include <gtest/gtest.h>

TEST(RandGet, GivesTheLengthAskedFor) {
  EXPECT_EQ(Ostrel::Rand::Get::getranddata().size(), 16u);
  EXPECT_EQ(Ostrel::Rand::Get::getranddata(0), "");
  const std::string a = Ostrel::Rand::Get::getranddata(1 << 20), b = Ostrel::Rand::Get::getranddata(1 << 20);
  EXPECT_EQ(a.size(), 1u << 20);  // beyond one getrandom request
  EXPECT_NE(a, b);
}
