/*
 * Checks small descriptor helpers: telling a descriptor from a path, comparing two descriptors,
 * and packing a list of them into a bit string. The bit strings are held against fixed bytes and
 * against a real fd_set.
 */
#include "Ostrel/FHUtils/Tiny.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/select.h>

#include <stdexcept>
#include <string>

namespace T = Ostrel::FHUtils::Tiny;

TEST(FHUtilsTiny, IsATellsDescriptorsFromPaths) {
  EXPECT_TRUE(T::is_a(T::HandleOrPath(3)));
  EXPECT_TRUE(T::is_a(T::HandleOrPath(0)));
  EXPECT_FALSE(T::is_a(T::HandleOrPath(std::string("/etc/passwd"))));
  EXPECT_FALSE(T::is_a(T::HandleOrPath(std::string("3"))));
}

TEST(FHUtilsTiny, AreSame) {
  struct Case {
    int a, b;
    bool same;
  };
  // A negative number is no open descriptor, so -1 does not even match itself.
  const Case cases[] = {{5, 5, true}, {5, 6, false}, {0, 0, false}, {-1, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(T::are_same(c.a, c.b), c.same);
  }
  Ostrel::Util::UniqueFd none;
  EXPECT_TRUE(T::are_same(none, none));  // the same object
  Ostrel::Util::UniqueFd a(open("/dev/null", O_RDONLY | O_CLOEXEC)), b(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(T::are_same(a, b));
  EXPECT_TRUE(T::are_same(a.get(), a.get()));
}

TEST(FHUtilsTiny, BitmaskHasTheLayoutOfAnFdSet) {
  struct Case {
    std::vector<int> fds;
    std::string expected;
  };
  // Descriptor n sets bit n % 8 of byte n / 8: 9 gives byte 1, bit 1, so 00 02. The explicit
  // lengths keep leading NUL bytes.
  const Case cases[] = {
      {{}, ""},         {{9}, std::string("\x00\x02", 2)},      {{0}, "\x01"}, {{0, 7, 8}, "\x81\x01"},
      {{3, 3}, "\x08"}, {{17}, std::string("\x00\x00\x02", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fds.size());
    const std::string got = T::to_bitmask(c.fds);
    EXPECT_EQ(got, c.expected);
    fd_set set;
    FD_ZERO(&set);
    for (int fd : c.fds) FD_SET(fd, &set);
    // The string ends at the highest descriptor's byte while an fd_set has a fixed size, so only
    // that prefix is compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&set), got.size()), got);
  }
  EXPECT_EQ(T::to_bitmask({9}), std::string("\x00\x02", 2));
  EXPECT_THROW(T::to_bitmask({-1}), std::invalid_argument);
}
