#include "Ostrel/UTF8/Strict.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Ostrel::UTF8::Strict::decode;
using Ostrel::UTF8::Strict::is_valid;

TEST(StrictUTF8, AcceptsTheExtendedDefinition) {
  const std::string_view cases[] = {
      "",
      "plain ascii \x01\x7f",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xED\xA0\x80",              // surrogate U+D800
      "\xED\xBF\xBF",              // surrogate U+DFFF
      "\xF4\x90\x80\x80",          // U+110000, above the Unicode range
      "\xF7\xBF\xBF\xBF",          // largest four-byte form
      "\xF8\x88\x80\x80\x80",      // shortest five-byte form
      "\xFC\x84\x80\x80\x80\x80",  // shortest six-byte form
      "\xC2\x80\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    EXPECT_TRUE(is_valid(c));
    EXPECT_EQ(decode(c), c);
  }
}

TEST(StrictUTF8, RejectsMalformedForms) {
  const std::string_view cases[] = {
      "\xC0\x80",                  // over-long NUL
      "\xC1\xBF",                  // over-long two-byte
      "\xE0\x9F\xBF",              // over-long three-byte
      "\xF0\x8F\xBF\xBF",          // over-long four-byte
      "\xF8\x87\xBF\xBF\xBF",      // over-long five-byte
      "\xFC\x83\xBF\xBF\xBF\xBF",  // over-long six-byte
      "\x80",                      // stray continuation
      "abc\xBF",
      "\xC3",  // text ends in the first byte of a two-byte sequence
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC3\x41",  // a start byte followed by no continuation byte
      "\xE2\x41\x82",
      "\xFE",
      "\xFF",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    EXPECT_FALSE(is_valid(c));
    EXPECT_THROW(decode(c), std::runtime_error);
  }
}

TEST(StrictUTF8, FindsFaultsAfterLongAsciiRuns) {
  // The fault lands at every offset of the 16-byte fast path, and at the end.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string ascii(pad, 'a');
    EXPECT_TRUE(is_valid(ascii + "\xC3\xA9" + ascii));
    EXPECT_FALSE(is_valid(ascii + "\x80" + ascii));
    EXPECT_FALSE(is_valid(ascii + "\xE2\x82"));
  }
}

TEST(StrictUTF8, ErrorShowsTheWholeTextInHexAndKeepsErrno) {
  errno = EBADF;
  try {
    decode(std::string_view("a\xC0\x80z", 4));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("61c0807a"), std::string::npos) << e.what();
  }
  EXPECT_EQ(errno, EBADF);
}
