/*
 * Checks writing and reading JSON whose strings may hold bytes that are not UTF-8. Loading from
 * memory takes such bytes as they are, while SafeLoadFile rejects them. Reading through a
 * descriptor is limited in length, and reading by path is not. The remaining cases cover cloning,
 * the escaping done by SafeDump, and the quick test for text that looks serialized.
 */
#include "Ostrel/VovirBin/Serializer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "Ostrel/Exception.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "tests/support/FixtureDir.hpp"

namespace json = boost::json;
namespace Serializer = Ostrel::VovirBin::Serializer;
using Ostrel::Exception::JSONParseError;

TEST(Serializer, Constants) {
  EXPECT_EQ(Serializer::VERSION.size(), 3u);
  EXPECT_EQ(Serializer::MAX_LOAD_LENGTH, 65535u);
  EXPECT_EQ(Serializer::MAX_PRIV_LOAD_LENGTH, 4194304u);
}

TEST(Serializer, RequestWithNonUTF8BytesRoundTripsUnchanged) {
  const json::value request = json::object{
      {"version", Serializer::VERSION},
      {"data", json::object{{"crontab", "* * * * * echo caf\xE9\n# \xFF\xFE\n"}}},
      {"env", json::object{{"LANG", "fr_FR.ISO-8859-1"}}},
  };
  std::string text = Serializer::Dump(request);
  // The raw byte E9 is written as it is, neither escaped nor replaced, so the crontab comes back
  // byte for byte.
  EXPECT_NE(text.find("caf\xE9"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // one line on the wire
  EXPECT_EQ(*Serializer::Load(text), request);
}

TEST(Serializer, LoadOfScalars) {
  std::string null_text = "null", zero = "0", bad = "{\"status\":";
  // A JSON null loads as an empty result, whereas 0 is a real value. Callers must test the result
  // before they dereference it.
  EXPECT_FALSE(Serializer::Load(null_text));
  EXPECT_EQ(*Serializer::Load(zero), json::value(0));
  try {
    Serializer::Load(bad, "otwrapd answer");
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    // The second argument labels the source of the text, and the error reports it as its path.
    EXPECT_EQ(e.get("path"), "otwrapd answer");
  }
}

TEST(Serializer, SafeLoadAcceptsBytesThatAreNotUTF8) {
  std::string text = "[\"\xFF\xC0\x80\"]";
  EXPECT_EQ(Serializer::SafeLoad(text)->at(0).as_string(), "\xFF\xC0\x80");
}

TEST(Serializer, CloneIsEqualAndIndependent) {
  json::value original = json::object{{"list", json::array{"a", 1, 2.5, "\xE9"}}, {"n", nullptr}};
  json::value copy = Serializer::clone(original);
  EXPECT_EQ(copy, original);
  copy.at("list").as_array().push_back(3);
  // The list still has its four elements, so the push_back on the copy did not reach the original.
  EXPECT_EQ(original.at("list").as_array().size(), 4u);
  EXPECT_TRUE(Serializer::clone(nullptr).is_null());
}

TEST(Serializer, SafeLoadFileTestsUTF8AndLimitsDescriptors) {
  Ostrel::Test::FixtureDir dir;
  const std::string good = dir.write("good.json", "{\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(Serializer::SafeLoadFile(good)->at("a").as_string(), "\xC3\xA9");
  const std::string latin1 = dir.write("latin1.json", "{\"a\":\"\xE9\"}");
  EXPECT_THROW(Serializer::SafeLoadFile(latin1), std::runtime_error);
  EXPECT_EQ(Serializer::LoadFile(dir.write("l.json", "[1]"))->at(0), 1);

  // The file is 70002 bytes long, with the closing bracket last. Cutting it at 65535 leaves "["
  // and spaces, which is not complete JSON; the whole file is an empty array.
  const std::string big = dir.write("big.json", "[" + std::string(70000, ' ') + "]");
  Ostrel::Util::UniqueFd fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_THROW(Serializer::SafeLoadFile(fd.get()), JSONParseError);  // cut at 65535 bytes
  EXPECT_EQ(*Serializer::SafeLoadFile(big), json::array{});          // a path is read whole
}

TEST(Serializer, SafeDumpAndLooksLike) {
  // The slash after '<' is escaped, so "</" does not appear in the output, yet it parses to the
  // same string.
  EXPECT_EQ(Serializer::SafeDump(json::array{"</a>"}), "[\"<\\/a>\"]");
  // Leading white space is skipped before the test, and a bare scalar such as null does not count.
  EXPECT_TRUE(Serializer::looks_like_serialized_data(" {"));
  EXPECT_FALSE(Serializer::looks_like_serialized_data("null"));
  Ostrel::Test::FixtureDir dir;
  const std::string path = dir / "out.json";
  EXPECT_TRUE(Serializer::DumpFile(path, json::array{1}));
  Ostrel::Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(Serializer::looks_like_serialized_data(fd.get()));
  // Looking at the descriptor must leave its offset at 0, so that a later load still starts at the
  // first byte.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}
