#include "Ostrel/PwCache/Find.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"
#include "tests/Ostrel/PwCache/PwFixture.hpp"

using Ostrel::PwCache::Find::field_with_value_in_pw_file;
using Ostrel::PwCache::Find::PW_CHUNK_SIZE;
using Ostrel::PwCache::Find::split_pw_line;
using Ostrel::Util::UniqueFd;
using Fields = std::vector<std::string>;

namespace {

class FindTest : public testing::Test {
 protected:
  Fields search(std::string_view content, int field, std::string_view value, bool lc = false) {
    const std::string p = dir_.write("passwd", content);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return field_with_value_in_pw_file(fd.get(), field, value, lc);
  }
  Ostrel::PwTest::TempDir dir_;
};

const char kSmall[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "ab:x:10:10::/home/ab:/bin/sh\n"
    "abc:x:100:1000:Abc Def:/home/abc:/bin/sh\n"
    "gidten:x:2000:10:g:/home/g:/bin/sh\n"
    "last:x:3000:3000:Last:/home/last:/bin/zsh";  // no line ending

}  // namespace

TEST_F(FindTest, FindsWholeFieldsInTheRightPlace) {
  struct Case {
    std::string_view file;
    int field;
    std::string_view value;
    Fields expected;
  };
  const std::string only_abc = "abc:x:100:10::/h:/bin/sh\n";
  const Case cases[] = {
      // The first line is preceded by the buffer's own line feed.
      {kSmall, 0, "root", {"root", "x", "0", "0", "root", "/root", "/bin/bash"}},
      // The last line without a line ending.
      {kSmall, 0, "last", {"last", "x", "3000", "3000", "Last", "/home/last", "/bin/zsh"}},
      {kSmall, 2, "3000", {"last", "x", "3000", "3000", "Last", "/home/last", "/bin/zsh"}},
      // A name that starts a longer one, and the longer one.
      {only_abc, 0, "ab", {}},
      {kSmall, 0, "ab", {"ab", "x", "10", "10", "", "/home/ab", "/bin/sh"}},
      {kSmall, 0, "abc", {"abc", "x", "100", "1000", "Abc Def", "/home/abc", "/bin/sh"}},
      // uid 10 against uid 100 and against a gid of 10.
      {only_abc, 2, "10", {}},
      {only_abc, 2, "100", {"abc", "x", "100", "10", "", "/h", "/bin/sh"}},
      {"g:x:2000:10::/h:/bin/sh\n", 2, "10", {}},
      {kSmall, 2, "10", {"ab", "x", "10", "10", "", "/home/ab", "/bin/sh"}},
      {kSmall, 3, "10", {"ab", "x", "10", "10", "", "/home/ab", "/bin/sh"}},
      // The value first in the wrong field, on the same and on earlier lines.
      {"a:x:1:7:7:7:7\nb:7:2:3::/h:/bin/sh\nc:x:7:3::/h:/bin/sh\n", 2, "7", {"c", "x", "7", "3", "", "/h", "/bin/sh"}},
      {"x:7:7:7::/h\n", 3, "7", {"x", "7", "7", "7", "", "/h"}},
      // The name field never matches a later field's text.
      {"a:root:1:1::/h:/bin/sh\n", 0, "root", {}},
      // Empty comment, home and shell: trailing empty fields are dropped.
      {"e:x:5:5:::\n", 0, "e", {"e", "x", "5", "5"}},
      {"e:x:5:5::/h:\n", 2, "5", {"e", "x", "5", "5", "", "/h"}},
      // Only colons, too few fields, an empty file.
      {":::::::\n", 0, "", {}},
      {"short\nshort:x\n", 0, "short", {"short", "x"}},
      {"", 0, "root", {}},
      {"\n\n\n", 2, "0", {}},
      // A shell field ends at the line's end.
      {"s:x:1:1::/h:/bin/sh\n", 6, "/bin/sh", {"s", "x", "1", "1", "", "/h", "/bin/sh"}},
      {"s:x:1:1::/h:/bin/shx\n", 6, "/bin/sh", {}},
      // The first of several matching lines.
      {"d:x:9:1::/first\nd:x:9:1::/second\n", 0, "d", {"d", "x", "9", "1", "", "/first"}},
      // Values that could reach across a field or a line are refused.
      {kSmall, 0, "root:x", {}},
      {kSmall, 0, "ab\nabc", {}},
      {std::string_view("n\0:x:1:1\n", 9), 0, std::string_view("n\0", 2), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << ":" << c.value << " in "
                                    << testing::PrintToString(std::string(c.file)));
    EXPECT_EQ(search(c.file, c.field, c.value), c.expected);
  }
}

TEST_F(FindTest, NulBytesAreOrdinaryBytes) {
  const std::string file("a\0b:x:1:1\nz:x:2:2:\0:/h\n", 23);
  EXPECT_EQ(search(file, 0, std::string_view("a\0b", 3)), Fields({}));  // refused value
  EXPECT_EQ(search(file, 2, "2"), Fields({"z", "x", "2", "2", std::string(1, '\0'), "/h"}));
  EXPECT_EQ(search(file, 2, "1"), Fields({std::string("a\0b", 3), "x", "1", "1"}));
}

TEST_F(FindTest, LongLinesStraddlingChunksAreSearchedWhole) {
  const std::string gecos(PW_CHUNK_SIZE * 2 + 777, 'g');
  // A long line before, one that straddles the chunk borders, one after.
  std::string file = "first:x:1:1:" + std::string(PW_CHUNK_SIZE - 100, 'p') + ":/h1:/bin/sh\n";
  file += "long:x:2:2:" + gecos + ":/home/long:/bin/bash\n";
  file += "after:x:3:3::/h3:/bin/sh";
  EXPECT_EQ(search(file, 0, "long"), Fields({"long", "x", "2", "2", gecos, "/home/long", "/bin/bash"}));
  EXPECT_EQ(search(file, 2, "2"), Fields({"long", "x", "2", "2", gecos, "/home/long", "/bin/bash"}));
  EXPECT_EQ(search(file, 0, "after"), Fields({"after", "x", "3", "3", "", "/h3", "/bin/sh"}));
  EXPECT_EQ(search(file, 2, "3"), Fields({"after", "x", "3", "3", "", "/h3", "/bin/sh"}));
  EXPECT_EQ(search(file, 0, "first").size(), 7u);
  EXPECT_EQ(search(file, 0, "nobody"), Fields({}));
  // The last line alone, longer than a chunk, without a line ending.
  const std::string lone = "lone:x:4:4:" + gecos;
  EXPECT_EQ(search(lone, 0, "lone"), Fields({"lone", "x", "4", "4", gecos}));
  EXPECT_EQ(search(lone, 3, "4"), Fields({"lone", "x", "4", "4", gecos}));
}

TEST_F(FindTest, EveryLineFoundAtEveryChunkOffset) {
  // Lines of many lengths so that chunk borders fall everywhere.
  std::string file;
  std::vector<std::string> names;
  for (int i = 0; file.size() < PW_CHUNK_SIZE * 3; ++i) {
    names.push_back("u" + std::to_string(i));
    file += names.back() + ":x:" + std::to_string(10000 + i) + ":100:" + std::string(i % 97, 'c') + ":/home/" +
            names.back() + ":/bin/sh\n";
  }
  const std::string p = dir_.write("many", file);
  for (std::size_t i = 0; i < names.size(); i += 7) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    const Fields by_name = field_with_value_in_pw_file(fd.get(), 0, names[i]);
    ASSERT_EQ(by_name.size(), 7u) << names[i];
    EXPECT_EQ(by_name[0], names[i]);
    UniqueFd fd2(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    const Fields by_uid = field_with_value_in_pw_file(fd2.get(), 2, std::to_string(10000 + i));
    ASSERT_EQ(by_uid.size(), 7u) << names[i];
    EXPECT_EQ(by_uid[0], names[i]);
  }
}

TEST_F(FindTest, SearchStartsAtTheCurrentPosition) {
  const std::string p = dir_.write("pos", "a:x:1:1\nb:x:2:2\n");
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 8, SEEK_SET), 8);
  EXPECT_EQ(field_with_value_in_pw_file(fd.get(), 0, "a"), Fields({}));
  ASSERT_EQ(::lseek(fd.get(), 8, SEEK_SET), 8);
  EXPECT_EQ(field_with_value_in_pw_file(fd.get(), 0, "b"), Fields({"b", "x", "2", "2"}));
}

TEST_F(FindTest, IgnoringCaseKeepsTheFileBytes) {
  EXPECT_EQ(search("Root:X:0:0\n", 0, "rOOT", true), Fields({"Root", "X", "0", "0"}));
  EXPECT_EQ(search("Root:X:0:0\n", 0, "rOOT"), Fields({}));
}

TEST_F(FindTest, ReadFailureIsRaised) {
  UniqueFd dirfd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_THROW(field_with_value_in_pw_file(dirfd.get(), 0, "root"), std::runtime_error);
}

TEST(SplitPwLine, DropsOnlyTrailingEmptyFields) {
  EXPECT_EQ(split_pw_line("a::b::"), Fields({"a", "", "b"}));
  EXPECT_EQ(split_pw_line("::"), Fields({}));
  EXPECT_EQ(split_pw_line(""), Fields({}));
  EXPECT_EQ(split_pw_line(":a"), Fields({"", "a"}));
}
