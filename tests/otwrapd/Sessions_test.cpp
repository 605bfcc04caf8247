// The rules of the session records: where a record goes, which one counts,
// what a revision tells apart, and the start time read from /proc.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "otwrapd/Sessions.hpp"

namespace {

using namespace otwrapd;

Record rec(std::int32_t pid, std::uint64_t start, std::uint64_t revision, std::int64_t at) {
  return Record{pid, 0, start, revision, at};
}

// A record counts only when pid and start time both match, since the system gives a pid out again
// after its process ends. A peer whose start time is unknown therefore matches nothing.
TEST(OtwrapdSessionRecords, OneProcessOneRecordAndOnlyWhileItIsCurrent) {
  const std::time_t now = 1'000'000;
  // The second record is one second past its life, so the lookup of pid 11 below, right in pid and
  // start time, fails by age alone.
  const std::vector<Record> records = {rec(10, 500, 7, now - 5), rec(11, 600, 8, now - RECORD_LIFE - 1)};
  EXPECT_EQ(recorded(records, Peer{10, 500}, now), 7u);
  EXPECT_EQ(recorded(records, Peer{10, 501}, now), std::nullopt) << "the same pid, a later process";
  EXPECT_EQ(recorded(records, Peer{10, std::nullopt}, now), std::nullopt) << "a process not named";
  EXPECT_EQ(recorded(records, Peer{11, 600}, now), std::nullopt) << "older than a day";
  EXPECT_EQ(recorded(records, Peer{12, 700}, now), std::nullopt);
}

TEST(OtwrapdSessionRecords, ARecordGoesToItsOwnThenAFreeThenADeadThenTheOldestPlace) {
  const std::time_t now = 1'000'000;
  auto alive = [](const Record& r) { return r.pid % 2 == 0; };  // even pids live
  // Starts as true so that the first EXPECT_FALSE shows place_for writing the flag, not just
  // leaving it alone.
  bool dropped = true;
  std::vector<Record> few = {rec(2, 1, 5, now), rec(4, 1, 5, now)};
  EXPECT_EQ(place_for(few, Peer{4, 1}, now, alive, &dropped), 1u);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(place_for(few, Peer{6, 1}, now, alive, &dropped), 2u) << "appended";
  std::vector<Record> full;
  // Every pid is even, so all live, and the times rise with the index, which makes place 0 the
  // oldest.
  for (std::int32_t pid = 0; pid < static_cast<std::int32_t>(RECORDS); ++pid)
    full.push_back(rec(pid * 2, 1, 5, now - 100 + pid));
  EXPECT_EQ(place_for(full, Peer{1000, 1}, now, alive, &dropped), 0u) << "all live: the oldest goes";
  EXPECT_TRUE(dropped);
  // 81 is odd, so this process counts as ended; its place is taken before the oldest live one, and
  // dropped is false.
  full[40].pid = 81;  // one whose process ended
  EXPECT_EQ(place_for(full, Peer{1000, 1}, now, alive, &dropped), 40u);
  EXPECT_FALSE(dropped);
  // An age of exactly RECORD_LIFE is already out of date. Its process lives (pid 20), yet its
  // place is as free as a dead one's, and the lower index wins.
  full[10].at = now - RECORD_LIFE;  // one out of date, before it
  EXPECT_EQ(place_for(full, Peer{1000, 1}, now, alive, &dropped), 10u);
}

TEST(OtwrapdSessionRecords, RevisionsTellTextsApart) {
  const std::uint64_t none = revision_of(std::nullopt);
  EXPECT_NE(none, revision_of(std::string_view("")));
  EXPECT_NE(revision_of(std::string_view("a\n")), revision_of(std::string_view("b\n")));
  // The second text is two bytes long with a NUL at its end, so a revision that stopped at the NUL
  // would take both for the same.
  EXPECT_NE(revision_of(std::string_view("a")), revision_of(std::string_view("a\0", 2)));
  EXPECT_EQ(revision_of(std::string_view("a\n")), revision_of(std::string_view("a\n")));
  EXPECT_NE(revision_of(std::string_view("x")), 0u);
}

TEST(OtwrapdSessionRecords, TheStartTimeIsTheTwentySecondFieldOfStat) {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The second field, the program's name in parentheses, may itself hold spaces or parentheses, so
  // counting starts after the last ')'. The + 2 skips it and the space, which leaves field 3 next.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  // Reads fields 3 to 21, so the next one read is field 22.
  for (int i = 3; i < 22; ++i) fields >> f;
  std::uint64_t start = 0;
  fields >> start;
  EXPECT_EQ(start_time_of(::getpid()), start);
  EXPECT_EQ(start_time_of(0), std::nullopt);
}

}  // namespace
