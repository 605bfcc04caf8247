// The listener's log budget: per uid and second ten refusals and a hundred
// successes are written, the rest said in one line once the second is over.
#include <gtest/gtest.h>

#include <algorithm>

#include "otwrapd/Budget.hpp"

namespace {

using otwrapd::Budget;
using Clock = Budget::Clock;
using std::chrono::milliseconds;

TEST(OtwrapdBudget, EachUidHasItsOwnSecondAndTheRestIsCounted) {
  Budget b;
  const auto t0 = Clock::now();
  int refused = 0, ok = 0, other = 0;
  // The integer division spreads the calls over 0 to 999 ms, all inside the second that starts at
  // t0. Ten are admitted, so 9,999 - 10 = 9,989 are left for the summary line.
  for (int i = 0; i < 9'999; ++i) refused += b.admit(4001, false, t0 + milliseconds(i / 10));
  for (int i = 0; i < 1'300; ++i) ok += b.admit(4001, true, t0 + milliseconds(500));
  for (int i = 0; i < 20; ++i) other += b.admit(4002, false, t0 + milliseconds(600));
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(other, 10) << "another uid's budget is its own";
  EXPECT_TRUE(b.due(t0 + milliseconds(999)).empty());
  ASSERT_TRUE(b.next_due());
  // The earliest end counts: uid 4001 is due at 1,000 ms, uid 4002, first seen at 600 ms, only at
  // 1,600 ms.
  EXPECT_EQ(*b.next_due(), t0 + std::chrono::seconds(1));
  // By 1,700 ms both seconds are over. The lines are sorted because the order of the uids is not
  // promised.
  std::vector<std::string> lines = b.due(t0 + milliseconds(1'700));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"uid=4001: 9,989 more refused, 1,200 more ok in the last second",
                                             "uid=4002: 10 more refused, 0 more ok in the last second"}));
  EXPECT_FALSE(b.next_due());
  EXPECT_TRUE(b.admit(4001, false, t0 + milliseconds(1'800))) << "a new second";
  EXPECT_TRUE(b.due(t0 + milliseconds(5'000)).empty()) << "nothing left unwritten, nothing said";
}

TEST(OtwrapdBudget, UidsWithoutAnAccountShareOneAndNumbersAreGrouped) {
  Budget b;
  const auto t0 = Clock::now();
  // Twelve refusals on the shared entry, less the ten admitted, leave the 2 in the line.
  for (int i = 0; i < 12; ++i) (void)b.admit(Budget::NO_PASSWD, false, t0);
  EXPECT_EQ(b.due(t0 + std::chrono::seconds(1)),
            std::vector<std::string>{"uids without a password entry: 2 more refused, 0 more ok in the last second"});
  EXPECT_EQ(otwrapd::grouped(0), "0");
  EXPECT_EQ(otwrapd::grouped(999), "999");
  EXPECT_EQ(otwrapd::grouped(1000), "1,000");
  EXPECT_EQ(otwrapd::grouped(1234567), "1,234,567");
}

}  // namespace
