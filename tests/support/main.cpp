// The test binary's main: declares the test harness (which changes what
// Ostrel::Destruct reports), then runs GoogleTest.
#include <gtest/gtest.h>

#include "Ostrel/Destruct.hpp"

int main(int argc, char** argv) {
  Ostrel::Destruct::declare_test_harness();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
