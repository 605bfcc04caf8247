/*
 * Checks the JSON layer over Boost.JSON from text to value and back. Loads first repair Unicode
 * escapes in the caller's own text and then parse it, so tests that need the original keep a copy.
 * Malformed text gives a JSONParseError carrying path, content and error, while repair, UTF-8 and
 * file errors are plain runtime errors, and the catch blocks tell the two apart. The file tests
 * run the same loads and dumps through paths and descriptors and check what is left in the file,
 * the read position and the open descriptor.
 */
#include "Ostrel/JSON.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Ostrel/Exception.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "tests/support/FixtureDir.hpp"

namespace json = boost::json;
using namespace Ostrel::JSON;
using Ostrel::Exception::JSONParseError;
using Ostrel::Test::FixtureDir;
using Ostrel::Util::UniqueFd;

namespace {

// Expected values come straight from Boost, so the loader under test is not used to judge itself.
json::value parse(std::string_view s) { return json::parse(s); }

UniqueFd open_read(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

// A pipe whose read end holds bytes (fits the pipe buffer).
UniqueFd pipe_with(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_EQ(::write(w.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write end closes on return, so a reader gets the bytes and then end of file instead of
  // blocking for more.
  return r;
}

off_t position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

}  // namespace

// ------------------------------------------------------------------ Load

// The in-place load (a text held as a JSON string) decodes as the string
// load does: on a short text, and on one past the size where its own tree
// builder takes over from Boost's value stack, padded by a long string with
// escapes that crosses the pieces the text is parsed in.
TEST(JSONLoadInPlace, AgreesWithTheStringLoad) {
  // One unit is 24 characters as held here, so 65536 copies make exactly 1.5 MiB. Its escapes
  // shrink when decoded, which makes the decoded string shorter than its source.
  std::string pad;
  while (pad.size() < (3 << 19)) pad += "0 * * * * job\\n\\t\\u00e9 ";
  // A long run of short numbers gives the piece borders many chances to fall inside one. The
  // closing "7" keeps the array from ending in a comma, which the strict load rejects.
  std::string numbers = "[";
  while (numbers.size() < (3 << 19)) numbers += "123456789,-0.5e-3,";
  numbers += "7]";
  const std::string docs[] = {
      R"({"a":1,"b":[true,false,null,-1,18446744073709551615,1.5e3,"x"],"c":{"d":{}},"e":[],"f":{}})",
      R"({"k":1,"k":2,"j":3,"k":4})",  // the last of duplicate keys wins, in the first one's place
      R"({"s":"line\none\t\"q\" \\ \u00e9 \ud83d\ude00 \u0001","\u006b\u0065y":"v","esc\nkey":1})",
      "{\"bytes\":\"\xff\xfe caf\xe9\"}",
      R"([[[[1]]],[2,[3]],{"x":[{"y":[]}]}])",
      R"("a text alone")",
      "null",
      numbers,
  };
  for (const std::string& doc : docs) {
    for (bool large : {false, true}) {
      SCOPED_TRACE(testing::Message() << (large ? "large: " : "small: ") << doc.substr(0, 60));
      // In the large form the pad comes first, so the document under test lies past the size
      // threshold. The "after" member shows that parsing goes on correctly once the document has
      // ended.
      const std::string text = large ? R"({"pad":")" + pad + R"(","doc":)" + doc + R"(,"after":"a"})" : doc;
      // Each load rewrites the text it is given, so both start from their own copy of the
      // untouched original.
      std::string copy = text;
      const std::optional<boost::json::value> expected = Load(copy);
      boost::json::string in_place(boost::json::string_view(text.data(), text.size()));
      const std::optional<boost::json::value> got = Load(in_place);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(std::string_view(in_place.data(), in_place.size()), copy) << "repaired in place as the string is";
    }
  }
}

// A number cut between the pieces the tree builder is given the text in has
// the value it has in a text given whole (Boost's parser computes a cut
// one's double otherwise).
TEST(JSONLoadInPlace, NumbersCutBetweenPiecesKeepTheirValue) {
  // The same number stands bare, between newlines and inside containers, because a bare number has
  // nothing after it to mark its end: only the end of the text does.
  for (const std::string doc : {"36.11111111111111111111111111111", "\n36.11111111111111111111111111111\n",
                                "[36.11111111111111111111111111111,0.1000000000000000055511151231257827]",
                                "{\"n\":123456789012345678901234567890.5e-7}"}) {
    std::string copy = doc;
    const std::optional<boost::json::value> expected = Load(copy);
    // Small pieces move the cut through the number. With a piece of 1 there is a border after each
    // byte, and with 8 the borders fall at bytes 8, 16 and 24.
    for (std::size_t piece = 1; piece <= 8; ++piece) {
      SCOPED_TRACE(testing::Message() << doc << " in pieces of " << piece);
      boost::json::string in_place(boost::json::string_view(doc.data(), doc.size()));
      EXPECT_EQ(_load_in_place(in_place, std::nullopt, 0, piece), expected);
    }
  }
}

// The room a long string is given for the rest of the text is not kept by
// a string that did not need it: a text of many long strings holds each at
// most twice over, while the one string that fills a text keeps its room
// (it is never copied).
TEST(JSONLoadInPlace, LongStringsKeepNoMoreRoomThanTheyUse) {
  std::string text = "[";
  // Each element decodes to 102401 bytes: 102400 letters and the newline its escape stands for.
  // The whole text is about 4 MB, so an early string that kept room for all the rest would hold
  // some forty times its own size.
  for (int i = 0; i < 40; ++i) text += "\"" + std::string(100 << 10, 'a') + "\\n\",";
  text += "1]";
  boost::json::string many(boost::json::string_view(text.data(), text.size()));
  const std::optional<boost::json::value> v = Load(many);
  ASSERT_TRUE(v && v->is_array());
  for (const boost::json::value& e : v->as_array()) {
    if (e.is_string()) {
      // For 102401 bytes the bound is 204866. It allows growth by doubling but not a reservation
      // made for the remaining text.
      EXPECT_LE(e.as_string().capacity(), 2 * e.as_string().size() + 64);
    }
  }

  const std::string one = "\"" + std::string(3 << 20, 'b') + "\\n\"";
  boost::json::string alone(boost::json::string_view(one.data(), one.size()));
  const std::optional<boost::json::value> w = Load(alone);
  ASSERT_TRUE(w && w->is_string());
  // The two characters of the escape become one newline byte, hence 3145728 + 1.
  EXPECT_EQ(w->as_string().size(), (3u << 20) + 1);
}

// A failed in-place load keeps only the start of the text, and its size,
// with the same error and offset as the string load.
TEST(JSONLoadInPlace, FailureKeepsOnlyTheStartOfTheText) {
  std::string many = "[";
  while (many.size() < (3 << 20)) many += "\"entry\\n\",";
  // The long texts fail at different stages: at a bad element, at an array cut off before its
  // bracket, at extra text after a complete value, and at the first character after 2 MiB of
  // blanks. The short ones fail before any large buffer is involved.
  const std::string texts[] = {"[1, 2, x]", "<html>",      many + "x]",
                               many + "1",  many + "1] 2", std::string(2 << 20, ' ') + "<"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << text.size() << " bytes: " << text.substr(0, 20));
    std::string copy = text;
    // The string load supplies the reference message. If it accepted the text, this would stay
    // empty and the assertion below would stop the test.
    std::string expected;
    try {
      Load(copy);
    } catch (const JSONParseError& e) {
      expected = e.get("error").value_or("");
    }
    ASSERT_NE(expected, "");
    boost::json::string in_place(boost::json::string_view(text.data(), text.size()));
    try {
      Load(in_place, "answer");
      ADD_FAILURE() << "accepted";
    } catch (const JSONParseError& e) {
      EXPECT_EQ(e.get("error"), expected);
      EXPECT_EQ(e.get("path"), "answer");
      // A short text is kept whole: "[1, 2, x]" has 9 bytes, so content is all of it and
      // content_size is "9". A 3 MiB text keeps 256 bytes, and content_size is then the one record
      // of its real length.
      EXPECT_EQ(e.get("content"), text.substr(0, 256));
      EXPECT_EQ(e.get("content_size"), std::to_string(text.size()));
      // The size is looked for in the message of the long texts only.
      if (text.size() > 200) {
        EXPECT_NE(std::string(e.what()).find("of " + std::to_string(text.size()) + " bytes"), std::string::npos)
            << e.what();
      }
    }
  }
}

TEST(JSONLoad, ValuesAtTheTop) {
  struct Case {
    std::string_view text;
    // A JSON null loads as an empty optional, so callers cannot tell it from "no value"; 0 does
    // give a value.
    std::optional<std::string_view> expected;  // nothing for JSON null
  };
  const Case cases[] = {
      {"null", std::nullopt},
      {" [1]", "[1]"},
      {"7", "7"},
      {"0", "0"},
      {"\"s\"", "\"s\""},
      {"true", "true"},
      {" {\"a\":{}}\n", "{\"a\":{}}"},
      {"-1.5", "-1.5"},
      {"\t\r\n 2 ", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text(c.text);
    auto v = Load(text, "src");
    // This has to stop the test on a mismatch, since the comparison below dereferences both sides.
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
      EXPECT_EQ(*v, parse(*c.expected));
    }
  }
}

TEST(JSONLoad, MalformedTextIsTheJSONErrorWithPathAndContent) {
  // The strict load also turns down what the relaxed one takes: trailing commas, "#" comments and
  // Boost's own "//" comments.
  const std::string_view cases[] = {"",           "{",   "1 2",     "[1,]",   "{\"a\":1,}", "# c\n1",
                                    "[1 // c\n]", "nul", "\"\\x\"", "[\"a\"", "\x01",       "'a'"};
  for (std::string_view c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    std::string text(c);
    try {
      Load(text, "the/source.json");
      ADD_FAILURE() << "accepted";
    } catch (const JSONParseError& e) {
      EXPECT_EQ(e.get("path"), "the/source.json");
      // The empty text must be recorded as present but empty, not left out of the error.
      EXPECT_EQ(e.get("content"), std::string(c));
      ASSERT_TRUE(e.get("error"));
      EXPECT_NE(e.get("error")->find("byte offset"), std::string::npos) << *e.get("error");
    }
  }
}

TEST(JSONLoad, ErrorNamesTheOffsetAndOmitsAnAbsentPath) {
  // Offsets count from 0: "[1, 2, " fills bytes 0 to 6, so the x is at 7.
  std::string text = "[1, 2, x]";
  try {
    Load(text);
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_FALSE(e.get("path"));
    EXPECT_NE(e.get("error")->find("offset 7"), std::string::npos) << *e.get("error");
    EXPECT_NE(std::string(e.what()).find("offset 7"), std::string::npos) << e.what();
  }
}

TEST(JSONLoad, NestingLimitIs512AndDeeperIsAnOrdinaryError) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string ok = nested(512);
  EXPECT_TRUE(Load(ok));
  std::string deep = nested(513);
  EXPECT_THROW(Load(deep), JSONParseError);
  // A million open brackets must end as a parse error at the depth limit, not by exhausting the
  // stack. The objects below show that braces count towards the same limit.
  std::string very_deep(1'000'000, '[');
  EXPECT_THROW(Load(very_deep), JSONParseError);
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  EXPECT_THROW(Load(objects), JSONParseError);
}

TEST(JSONLoad, BytesPassThroughAndKeptEscapesAreDecoded) {
  // Two kinds of content meet here: raw bytes that are not valid UTF-8, which pass unchanged, and
  // escapes that the repair step leaves for the parser because their characters may not stand bare
  // in a JSON string.
  std::string text = "[\"\xE9\xFF\xC3\xA9\\u0022\\u005c\\u000a\\u0000\\t\\/\"]";
  auto v = Load(text);
  ASSERT_TRUE(v);
  // The explicit length of 10 is needed because the expected text has a NUL in the middle.
  EXPECT_EQ(v->at(0).as_string(), json::string_view("\xE9\xFF\xC3\xA9\"\\\n\0\t/", 10));
}

TEST(JSONLoad, RepairsEscapesInTheCallersText) {
  std::string text = R"(["\u00e9\ud83d\ude00", "\\u0041"])";
  auto v = Load(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at(0).as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->at(1).as_string(), "\\u0041");
  EXPECT_EQ(text, "[\"\xC3\xA9\xF0\x9F\x98\x80\", \"\\\\u0041\"]");
}

TEST(JSONLoad, UnpairedSurrogateIsTheRepairErrorNotTheJSONError) {
  std::string text = R"(["\ud83d"])";
  try {
    // The repair runs before the parser and throws by itself, so a caller that catches only
    // JSONParseError does not catch this case.
    Load(text, "p");
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError&) {
    ADD_FAILURE() << "JSON error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("d83d"), std::string::npos) << e.what();
  }
}

TEST(JSONLoad, RelaxedAcceptsTrailingCommasAndHashComments) {
  struct Case {
    std::string_view text;
    std::string_view expected;
    // True where the text is also plain JSON, so that the strict load must give the same value
    // instead of throwing.
    bool strict_too;
  };
  const Case cases[] = {
      {"[1,2,]", "[1,2]", false},
      {"{\"a\":1,}", "{\"a\":1}", false},
      {"[1, # one\n 2] # end", "[1,2]", false},
      {"# first line\n7", "7", false},
      {"[\"a#b\"]", "[\"a#b\"]", true},               // not a comment inside a string
      {"[\"q\\\"#x\", 1]", "[\"q\\\"#x\",1]", true},  // nor after an escaped quote
      {"[1 /* # \" */, 2 // #\n]", "[1,2]", false},   // Boost's comments hold a "#"
      {"{\"k\" # c\n : \"v#\"}", "{\"k\":\"v#\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text(c.text);
    auto v = LoadRelaxed(text, "p");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, parse(c.expected));
    EXPECT_EQ(text, c.text);  // comments are blanked in a copy
    // The strict load may rewrite its argument, so it gets a fresh copy of the case.
    std::string strict(c.text);
    if (c.strict_too)
      EXPECT_EQ(*Load(strict), parse(c.expected));
    else
      EXPECT_THROW(Load(strict), JSONParseError);
  }
}

TEST(JSONLoad, RelaxedErrorsKeepTheOffsetsOfTheText) {
  // The "#" is at byte 4, the newline at 13 and the x at 15. Blanking the nine comment characters
  // keeps that number; cutting them out would report 6.
  std::string text = "[1, # comment\n x]";
  try {
    LoadRelaxed(text);
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_NE(e.get("error")->find("offset 15"), std::string::npos) << *e.get("error");
    EXPECT_EQ(e.get("content"), text);
  }
}

TEST(JSONLoad, NoSetUTF8LoadsAreByteLoads) {
  // Neither text is valid UTF-8, and the second also needs the relaxed rules for its trailing
  // comma.
  std::string a = "[\"\xFF\xC0\x80\"]", b = "[\"\xFF\",]";
  EXPECT_EQ(LoadNoSetUTF8(a)->at(0).as_string(), "\xFF\xC0\x80");
  EXPECT_EQ(LoadNoSetUTF8Relaxed(b)->at(0).as_string(), "\xFF");
}

// ---------------------------------------------------------------- encoding

TEST(JSONDump, EveryByteRoundTrips) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const json::value v = json::array{json::string(all), json::string("\xE9")};
  std::string text = Dump(v);
  EXPECT_NE(text.find("\x7F\x80\x81"), std::string::npos);  // raw, not escaped
  EXPECT_NE(text.find("\xFE\xFF\""), std::string::npos);
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  // The newline among the 256 bytes is written as an escape, so a compact dump stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(*Load(text), v);
}

TEST(JSONDump, CompactAndNumbersKeepTheirKind) {
  const json::value v = parse(R"({"a b":[1,-2,18446744073709551615,2.5,1.0,0.1,-0.0,1e300,true,null,"x\ny"]})");
  std::string text = Dump(v);
  // The text begins {"a b", which puts the wanted space at index 3; the search starts just after
  // it.
  EXPECT_EQ(text.find(' ', 4), std::string::npos) << text;  // only the one inside "a b"
  const json::value back = *Load(text);
  EXPECT_EQ(back, v);
  // If 1.0 were written as "1" it would come back as an integer, so the dump has to keep a mark of
  // the double.
  EXPECT_TRUE(back.at("a b").at(4).is_double());
  // The value is 2^64 - 1, too large for a signed 64-bit integer, so it has to stay unsigned.
  EXPECT_TRUE(back.at("a b").at(2).is_uint64());
  // -0.0 compares equal to 0.0, so the equality check above would not notice a lost sign.
  EXPECT_TRUE(std::signbit(back.at("a b").at(6).as_double()));
}

TEST(JSONDump, NonFiniteNumbersHaveNoJSONForm) {
  const double bad[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  for (double d : bad) {
    SCOPED_TRACE(d);
    // The bad number sits inside an object in an array, so checking the top value alone would not
    // be enough.
    const json::value v = json::array{1, json::object{{"x", d}}};
    EXPECT_THROW(Dump(v), std::domain_error);
    EXPECT_THROW(pretty_canonical_dump(v), std::domain_error);
  }
  // Loading and dumping are not symmetric here: a text that loads without error can hold a value
  // that has no text form.
  std::string huge = "1e999";  // Boost parses this to infinity
  EXPECT_THROW(Dump(*Load(huge)), std::domain_error);
}

TEST(JSONDump, CanonicalSortsKeysByByteAtEveryLevel) {
  // The keys are inserted in the wrong order on purpose. Inner is used both directly and inside an
  // array, so sorting has to reach through arrays too.
  json::object inner{{"d", 1}, {"c", 2}};
  json::object o;
  o["\xC3\xA9"] = 1;  // above every ASCII key in byte order
  o["b"] = json::array{inner};
  o["a"] = inner;
  o["B"] = 0;
  // Byte order puts "B" (0x42) before "a" (0x61), and the key starting with 0xC3 last.
  EXPECT_EQ(canonical_dump(o), "{\"B\":0,\"a\":{\"c\":2,\"d\":1},\"b\":[{\"c\":2,\"d\":1}],\"\xC3\xA9\":1}");
  std::string text = Dump(o);
  // Boost compares objects without regard to member order, so this holds whatever order Dump
  // writes.
  EXPECT_EQ(*Load(text), json::value(o));
}

TEST(JSONDump, PrettyLayout) {
  const json::value v = parse(R"({"b":{},"a":[1,{"x":null}],"c":[]})");
  // Each level indents by three spaces, a colon has a space on both sides, empty containers stay
  // on one line and the text ends in a newline.
  EXPECT_EQ(pretty_canonical_dump(v),
            "{\n"
            "   \"a\" : [\n"
            "      1,\n"
            "      {\n"
            "         \"x\" : null\n"
            "      }\n"
            "   ],\n"
            "   \"b\" : {},\n"
            "   \"c\" : []\n"
            "}\n");
  std::string pretty = pretty_dump(v);
  EXPECT_EQ(*Load(pretty), v);
  EXPECT_EQ(pretty_dump(json::value(7)), "7\n");
  EXPECT_EQ(pretty_dump(json::value("a\nb")), "\"a\\nb\"\n");
}

TEST(JSONDump, SafeDumpEscapesSolidusOnlyNearAngleBrackets) {
  const json::value script = json::object{{"html", "</script><b>a/b\\/c</b>"}};
  std::string text = SafeDump(script);
  // With no "</" left, the text can stand inside an HTML script element without closing it early.
  // Since "\/" is just another JSON spelling of "/", the decoded value is unchanged.
  EXPECT_EQ(text.find("</"), std::string::npos) << text;
  EXPECT_NE(text.find("<\\/script>"), std::string::npos) << text;
  EXPECT_EQ(*Load(text), script);

  const json::value plain = json::array{"a/b"};
  EXPECT_EQ(SafeDump(plain), "[\"a/b\"]");
}

// ------------------------------------------------------------------ files

class JSONFile : public testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so file names can repeat between
  // tests without meeting.
  FixtureDir dir;
};

TEST_F(JSONFile, LoadsByPathAndByDescriptor) {
  const std::string path = dir.write("a.json", "{\"k\":[1,\"\xC3\xA9\"]}");
  const json::value expected = json::object{{"k", json::array{1, "\xC3\xA9"}}};
  EXPECT_EQ(*LoadFile(path), expected);
  EXPECT_EQ(*LoadFile(path.c_str(), "name", DECODE_UTF8), expected);
  EXPECT_EQ(*SafeLoadFile(path), expected);
  EXPECT_EQ(*LoadFileNoSetUTF8(std::string_view(path)), expected);
  UniqueFd fd = open_read(path);
  EXPECT_EQ(*LoadFile(fd.get()), expected);
  // On a closed descriptor fcntl returns -1, so getting the flag back shows that the load neither
  // closed it nor changed its flags.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);  // left open
}

TEST_F(JSONFile, RelaxedFileLoad) {
  const std::string path = dir.write("r.json", "# settings\n{\"a\": [1, 2,], # two\n}\n");
  EXPECT_EQ(*LoadFileRelaxed(path), parse("{\"a\":[1,2]}"));
  EXPECT_THROW(LoadFile(path), JSONParseError);
}

TEST_F(JSONFile, PathErrorsNameThePath) {
  const std::string empty = dir.write("empty.json", "");
  try {
    LoadFile(empty);
    // An empty file opened by path is refused with a plain runtime error naming the file. The same
    // file through a descriptor goes on to the decoder, as the later blocks show.
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError&) {
    ADD_FAILURE() << "empty file by path must not reach the decoder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Empty JSON file: " + empty), std::string::npos) << e.what();
  }
  const std::string missing = dir / "missing.json";
  try {
    LoadFile(missing);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("open(" + missing + "): No such file or directory"), std::string::npos)
        << e.what();
  }
  // An empty descriptor is the decoder's error, named by path or by fd.
  UniqueFd fd = open_read(empty);
  try {
    LoadFile(fd.get());
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_EQ(e.get("path"), "fd " + std::to_string(fd.get()));
  }
  try {
    // The descriptor is at end of file already, so no rewind is needed for a second empty load.
    // The given name replaces the default "fd N".
    LoadFile(fd.get(), "given name");
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_EQ(e.get("path"), "given name");
  }
  const std::string bad = dir.write("bad.json", "[1,");
  try {
    LoadFile(bad);
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    EXPECT_EQ(e.get("path"), bad);
    EXPECT_EQ(e.get("content"), "[1,");
  }
}

TEST_F(JSONFile, StrictUTF8StepOnlyWhenAsked) {
  const std::string path = dir.write("latin1.json", "[\"\xE9t\xE9\"]");
  EXPECT_EQ(LoadFile(path)->at(0).as_string(), "\xE9t\xE9");
  EXPECT_EQ(LoadFile(path, std::nullopt, NO_DECODE_UTF8)->at(0).as_string(), "\xE9t\xE9");
  // The unary plus turns each lambda into a plain function pointer. Otherwise they would have
  // three different types and could not share one initializer list.
  for (auto load : {+[](const std::string& p) { return LoadFile(p, std::nullopt, DECODE_UTF8); },
                    +[](const std::string& p) { return LoadFileNoSetUTF8(p); },
                    +[](const std::string& p) { return SafeLoadFile(p, std::nullopt, DECODE_UTF8); }}) {
    try {
      load(path);
      ADD_FAILURE() << "accepted";
    } catch (const JSONParseError&) {
      ADD_FAILURE() << "UTF-8 error expected";
    } catch (const std::runtime_error& e) {
      // The message shows the file's bytes in hex: 5b 22 for the opening bracket and quote, e9 74
      // e9 for the text, 22 5d for the end.
      EXPECT_NE(std::string(e.what()).find("5b22e974e9225d"), std::string::npos) << e.what();
    }
  }
}

TEST_F(JSONFile, LimitedDescriptorLoadParsesExactlyMaxBytes) {
  // A string that fills exactly 65535 bytes, then bytes that would break it.
  std::string text = "\"" + std::string(MAX_LOAD_LENGTH - 2, 'a') + "\"";
  ASSERT_EQ(text.size(), MAX_LOAD_LENGTH);
  const std::string path = dir.write("big.json", text + " garbage");
  UniqueFd fd = open_read(path);
  auto v = SafeLoadFile(fd.get());
  EXPECT_EQ(v->as_string().size(), MAX_LOAD_LENGTH - 2);
  EXPECT_EQ(position(fd.get()), static_cast<off_t>(MAX_LOAD_LENGTH));  // the rest is not read
  // Without a limit the garbage is read and rejected; a path ignores max.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_THROW(LoadFile(fd.get()), JSONParseError);
  const std::string small = dir.write("small.json", "[1, 2, 3, 4, 5, 6]");
  // The path load parses all 18 bytes despite the limit of 3; cut there, "[1," would have been an
  // error.
  EXPECT_EQ(*LoadFileNoSetUTF8(small, 3), parse("[1,2,3,4,5,6]"));
  UniqueFd nfd = open_read(dir.write("num.json", "12345"));
  // A cut text can still be valid JSON: the first 3 bytes of "12345" load as 123 without an error,
  // so a limit may change a value silently.
  EXPECT_EQ(*LoadFileNoSetUTF8(nfd.get(), 3), json::value(123));
}

TEST_F(JSONFile, LimitsAndSizesAroundTheReadChunk) {
  // The size includes both quotes, so it must be at least 2 or the subtraction wraps around.
  auto json_string_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'b') + "\""; };
  // A limit above one read request: several reads, cut exactly at max.
  const std::string path = dir.write("chunks.json", json_string_of(300000) + "]]]");
  UniqueFd fd = open_read(path);
  EXPECT_EQ(LoadFileNoSetUTF8(fd.get(), 300000)->as_string().size(), 300000u - 2);
  // The three brackets after the limit stay unread, for whoever uses the descriptor next.
  EXPECT_EQ(position(fd.get()), 300000);
  // A file of exactly one read request, by path and by descriptor.
  const std::string exact = dir.write("exact.json", json_string_of(262144));
  // The first read fills its request completely, so the loader has to ask again and take the empty
  // answer as the end, not as an empty file.
  EXPECT_EQ(LoadFile(exact)->as_string().size(), 262144u - 2);
  UniqueFd efd = open_read(exact);
  EXPECT_EQ(LoadFile(efd.get())->as_string().size(), 262144u - 2);
}

TEST_F(JSONFile, LimitedLoadGathersShortReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  // The text has 70002 bytes, and the child sends it as 70 pieces of 1000 and a last one of 2. A
  // loader that took one short read for the end of the input would stop far below the limit.
  const std::string text = "[" + std::string(70000, ' ') + "]";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    for (std::size_t off = 0; off < text.size(); off += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, text.size() - off);
      if (::write(fds[1], text.data() + off, n) != static_cast<ssize_t>(n)) _exit(1);
      ::usleep(100);
    }
    // The child leaves through _exit, so it runs no destructors or exit handlers and does not
    // carry on with the parent's tests.
    _exit(0);
  }
  ::close(fds[1]);
  try {
    SafeLoadFile(r.get());  // 65535 bytes: the closing bracket is beyond them
    ADD_FAILURE() << "accepted";
  } catch (const JSONParseError& e) {
    // The recorded content has exactly the limit's length, which shows that the short reads were
    // joined up to it and no further.
    EXPECT_EQ(e.get("content")->size(), MAX_LOAD_LENGTH);
  }
  int status = 0;
  // Reading to the end works only because the parent has closed its own write end; otherwise the
  // last read would wait for ever.
  std::string rest;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(r.get(), buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(got));
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // 70002 - 65535 leaves 4467 bytes, so the load took nothing from the pipe beyond its limit.
  EXPECT_EQ(rest.size(), text.size() - MAX_LOAD_LENGTH);
}

TEST_F(JSONFile, DumpFileFamily) {
  const json::value v = parse(R"({"b":[1,"\u00e9"],"a":null})");
  struct Case {
    // The pointer type picks the wanted signature, and FileArg lets the same functions take a path
    // or a descriptor.
    bool (*dump)(const FileArg&, const json::value&);
    std::string expected;
  };
  const Case cases[] = {
      {DumpFile, Dump(v)},
      {DumpFilePretty, pretty_dump(v)},
      {DumpFileCanonical, canonical_dump(v)},
      {DumpFilePrettyCanonical, pretty_canonical_dump(v)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string path = dir.write("out.json", "old content that is longer than the new one, to be truncated");
    EXPECT_TRUE(c.dump(path, v));
    EXPECT_EQ(Ostrel::Test::read_file(path), c.expected);
    EXPECT_EQ(*LoadFile(path), v);
  }
}

TEST_F(JSONFile, DumpFileFailuresReturnFalse) {
  const json::value v = json::array{1};
  EXPECT_FALSE(DumpFile(dir / "no/such/dir/out.json", v));
  // Failures to open or write are reported by the return value alone, unlike the loads, which
  // throw.
  EXPECT_FALSE(DumpFile(dir.path(), v));  // a directory
  const std::string path = dir.write("ro.json", "keep");
  UniqueFd ro = open_read(path);
  EXPECT_FALSE(DumpFile(ro.get(), v));  // not open for writing
  // An unencodable value throws before the file is touched.
  EXPECT_THROW(DumpFile(path, json::array{std::numeric_limits<double>::infinity()}), std::domain_error);
  EXPECT_EQ(Ostrel::Test::read_file(path), "keep");
}

TEST_F(JSONFile, DumpFileToADescriptorLeavesItOpen) {
  const std::string path = dir / "fd.json";
  // O_TRUNC is left out, and the second dump continues at the descriptor's position: a descriptor
  // is written where it stands, while a path is replaced from the start.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(DumpFile(fd.get(), json::array{1}));
  EXPECT_TRUE(DumpFile(fd.get(), json::array{2}));
  EXPECT_EQ(Ostrel::Test::read_file(path), "[1][2]");
}

// ------------------------------------------------------------------ other

TEST(JSONLooksLike, Texts) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // Only the first character after white space decides, and it must be a brace, bracket, quote or
  // digit. So "{" passes although incomplete, while "-1", "true" and "null" fail although valid.
  // Vertical tab and form feed count as white space here, which JSON itself does not allow; the
  // byte 0xA0 does not.
  const Case cases[] = {
      {"  {", true},   {"\"x", true},   {"5", true}, {"[", true},    {" \t\n\v\f\r0", true}, {"-1", false},
      {"true", false}, {"null", false}, {"", false}, {"   ", false}, {"x[", false},          {"\xA0[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(looks_like_json(c.text), c.expected);
  }
}

TEST_F(JSONFile, LooksLikeJSONOnADescriptorRestoresItsPosition) {
  // The file has 11 bytes. From offset 2 the check skips two newlines and finds the bracket at 4;
  // from offset 0 it finds an x.
  const std::string path = dir.write("peek", "xx\n\n[1]tail");
  UniqueFd fd = open_read(path);
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  EXPECT_TRUE(looks_like_json(fd.get()));
  EXPECT_EQ(position(fd.get()), 2);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_FALSE(looks_like_json(fd.get()));
  EXPECT_EQ(position(fd.get()), 0);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), 11);
  EXPECT_FALSE(looks_like_json(fd.get()));  // nothing to read
  EXPECT_EQ(position(fd.get()), 11);
}

TEST(JSONLooksLike, APipeFailsWhenBytesWereRead) {
  // The newline and bracket are consumed before the answer is known, and a pipe cannot seek back.
  // The call throws rather than return an answer that has cost the caller its input.
  UniqueFd p = pipe_with("\n[1]");
  try {
    looks_like_json(p.get());
    ADD_FAILURE() << "a pipe cannot move back";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Illegal seek"), std::string::npos) << e.what();
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(looks_like_json(r.get()));  // nothing read: nothing to move back
  EXPECT_THROW(looks_like_json(-1), std::runtime_error);
}

TEST(JSONBool, ToBool) {
  struct Case {
    std::optional<json::value> value;
    bool expected;
  };
  // False are a missing value, null, false, a zero of any number kind, and the exact texts "", "0"
  // and "false". Near misses such as "00", "0.0" and "False" are true, and so are empty arrays and
  // objects.
  const Case cases[] = {
      {std::nullopt, false},
      {json::value(nullptr), false},
      {json::value(""), false},
      {json::value("0"), false},
      {json::value(0), false},
      {json::value(0.0), false},
      {json::value("false"), false},
      {json::value(false), false},
      {json::value(0u), false},
      {json::value("00"), true},
      {json::value("0.0"), true},
      {json::value("False"), true},
      {json::value(1), true},
      {json::value(-1), true},
      {json::value(0.5), true},
      {json::value(true), true},
      {json::value(" "), true},
      {json::value(json::array{}), true},
      {json::value(json::object{}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? json::serialize(*c.value) : "nothing");
    const json::value b = to_bool(c.value);
    ASSERT_TRUE(b.is_bool());
    EXPECT_EQ(b.get_bool(), c.expected);
    if (c.value) {
      // Passing the bare value must give the same result as passing it in an optional.
      EXPECT_EQ(to_bool(*c.value), b);
    }
  }
  EXPECT_EQ(Dump(true_()), "true");
  EXPECT_EQ(Dump(false_()), "false");
  std::string t = "true";
  // A loaded boolean equals the constant, so values from a file and from code can be compared
  // directly.
  EXPECT_EQ(*Load(t), true_());
}
