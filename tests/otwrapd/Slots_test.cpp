// The listener's slots: the two limits, giving back, and the shared quota
// of uids without a password entry.
#include <gtest/gtest.h>

#include "otwrapd/Slots.hpp"

namespace {

using otwrapd::Slots;
using V = Slots::Verdict;
using Clock = Slots::Clock;

TEST(OtwrapdSlots, BothLimitsAndGivingBack) {
  Slots s(3, 2);
  const auto now = Clock::now();
  s.take(101, 4001, now);
  s.take(102, 4001, now);
  EXPECT_EQ(s.check(4001, now), V::TooManyOfUser);
  EXPECT_EQ(s.check(4002, now), V::Take);
  s.take(103, 4002, now);
  EXPECT_EQ(s.check(4003, now), V::TooMany);
  s.give_back(101);
  s.give_back(101);  // twice: the report, then the exit
  s.give_back(999);  // never held one
  EXPECT_EQ(s.in_service(), 2u);
  EXPECT_EQ(s.check(4001, now), V::Take);
  s.take(103, 4003, now);  // a pid that holds one already keeps its own
  EXPECT_EQ(s.in_service(), 2u);
  s.give_back(103);
  EXPECT_EQ(s.check(4002, now), V::Take);
}

TEST(OtwrapdSlots, UidsWithoutAnEntryShareOneQuotaForAWhile) {
  Slots s(64, 4);
  const auto now = Clock::now();
  for (uid_t u = 5001; u <= 5016; ++u) s.no_passwd(u, now);
  for (pid_t m = 1; m <= 4; ++m) s.take(m, static_cast<uid_t>(5000 + m), now);
  EXPECT_EQ(s.check(5016, now), V::TooManyOfUser) << "sixteen uids, one quota";
  EXPECT_EQ(s.check(4001, now), V::Take) << "an account of its own is not in it";
  EXPECT_EQ(s.check(5016, now + Slots::NO_PASSWD_MEMORY), V::Take) << "forgotten after a while";
  s.give_back(1);
  EXPECT_EQ(s.check(5016, now), V::Take);
}

}  // namespace
