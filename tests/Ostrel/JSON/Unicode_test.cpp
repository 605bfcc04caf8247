#include "Ostrel/JSON/Unicode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Ostrel::JSON::Unicode::_decode_surrogates;
using Ostrel::JSON::Unicode::_replacement;
using Ostrel::JSON::Unicode::Captures;
using Ostrel::JSON::Unicode::replace_unicode_escapes_with_utf8;

namespace {
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}
}  // namespace

TEST(UnicodeRepair, RewritesEscapesInsideStrings) {
  struct Case {
    std::string_view in;
    std::string_view out;
    std::size_t count;
  };
  const Case cases[] = {
      {R"("\u00e9")", "\"\xC3\xA9\"", 1},
      {R"("\u20ac")", "\"\xE2\x82\xAC\"", 1},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", 2},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\"", 2},
      {R"("\u00E9\u20AC")", "\"\xC3\xA9\xE2\x82\xAC\"", 2},
      // Kept for the parser: quotation mark, reverse solidus, below 0x20.
      {R"("\u0022\u005c\u005C\u000a\u0000\u001f")", R"("\u0022\u005c\u005C\u000a\u0000\u001f")", 6},
      {R"("\u0020\u002f\u007f")", "\" /\x7F\"", 3},
      // A leading surrogate pairs with the next trailing one across other
      // escapes; the pair's character takes the trailing one's place.
      {R"("\ud83d\u0041\ude00")", "\"A\xF0\x9F\x98\x80\"", 3},
      // A second leading surrogate replaces the first without an error.
      {R"("\ud83d\ud83e\ude00")", "\"\xF0\x9F\xA8\x80\"", 3},  // U+1FA00
      // An escaped reverse solidus does not start an escape.
      {R"("\\u0041")", R"("\\u0041")", 0},
      {R"("\\\u0041")", R"("\\A")", 1},
      {R"("\\\\u0041")", R"("\\\\u0041")", 0},
      {R"("\"\u0041")", R"("\"A")", 1},
      // Not escapes: too few or wrong digits, or outside a string.
      {R"("\u12G4\u004")", R"("\u12G4\u004")", 0},
      {R"([\u0020"a"])", R"([\u0020"a"])", 0},
      {R"(["x", "\u0041", "y\u0042"])", R"(["x", "A", "yB"])", 2},
      {"\"\xFF\\u0041\xE9\"",
       "\"\xFF"
       "A\xE9\"",
       1},
      {"", "", 0},
      {"\"a\\", "\"a\\", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text(c.in);
    EXPECT_EQ(replace_unicode_escapes_with_utf8(text), c.count);
    EXPECT_EQ(hex(text), hex(c.out));
  }
}

TEST(UnicodeRepair, UnpairedSurrogatesFailWithTheirNumber) {
  struct Case {
    std::string_view in;
    std::string_view message_part;
  };
  const Case cases[] = {
      {R"("\ude00")", "trailing surrogate \\ude00"},
      {R"("x\uDE00y")", "trailing surrogate \\ude00"},
      {R"("\ud83d)", "\\ud83d not followed"},          // at the very end
      {R"("\ud83d")", "\\ud83d not followed"},         // followed by one byte
      {R"("\ud83dx")", "\\ud83d not followed"},        // followed by a letter
      {R"("\ud83d\\u0041")", "\\ud83d not followed"},  // "\\" is not "\u"
      {R"("\ud83d\u0041")", "leading surrogate \\ud83d at the end"},
      {R"("\ud83d\ud83e")", "\\ud83e"},  // the second replaced the first
      // Never across strings: the halves of two strings make no character.
      {R"(["a\ud83d\u0041", "\ude00b"])", "leading surrogate \\ud83d at the end of a JSON string"},
      {R"({"k\ud83d\u0041":"\ude00"})", "leading surrogate \\ud83d at the end of a JSON string"},
      {R"(["\ud83d\u0022", "\udc00"])", "leading surrogate \\ud83d at the end of a JSON string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text(c.in);
    try {
      replace_unicode_escapes_with_utf8(text);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(UnicodeRepair, FailureLeavesAWholePartlyRewrittenText) {
  std::string text = R"("\u0041\ude00tail")";
  EXPECT_THROW(replace_unicode_escapes_with_utf8(text), std::runtime_error);
  EXPECT_EQ(text, R"("A\ude00tail")");
}

TEST(UnicodeRepair, LongTextsAcrossTheWordScan) {
  // Quotes and escapes at every offset modulo 8 exercise the word scan.
  for (std::size_t pad = 0; pad < 17; ++pad) {
    SCOPED_TRACE(pad);
    std::string filler(pad, 'x');
    std::string text = filler + "[\"" + filler + "\\u00e9\", \"" + filler + "\\\\u0041\"]";
    EXPECT_EQ(replace_unicode_escapes_with_utf8(text), 1u);
    EXPECT_EQ(text, filler + "[\"" + filler + "\xC3\xA9\", \"" + filler + "\\\\u0041\"]");
  }
}

TEST(UnicodeRepair, DecodeSurrogatesGivesFourBytes) {
  EXPECT_EQ(hex(_decode_surrogates(0xD83D, 0xDE00)), hex("\xF0\x9F\x98\x80"));
  EXPECT_EQ(hex(_decode_surrogates(0xD800, 0xDC00)), hex("\xF0\x90\x80\x80"));  // U+10000
  EXPECT_EQ(hex(_decode_surrogates(0xDBFF, 0xDFFF)), hex("\xF4\x8F\xBF\xBF"));  // U+10FFFF
}

TEST(UnicodeRepair, ReplacementLooksOnlyAfterTheMatch) {
  std::optional<std::uint32_t> pending;
  const std::string text = R"(\ud83d\u0041)";
  auto r = _replacement(pending, text, 6, Captures{std::string_view(text).substr(0, 6), "d83d"});
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(pending, 0xD83Du);
  r = _replacement(pending, text, 12, Captures{std::string_view(text).substr(6, 6), "0041"});
  EXPECT_EQ(r.view(), "A");
  EXPECT_EQ(pending, 0xD83Du);
  r = _replacement(pending, text, 12, Captures{"\\ude00", "de00"});
  EXPECT_EQ(hex(r.view()), hex("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(pending);
}
