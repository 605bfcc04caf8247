/*
 * Checks the two helpers that prepare text for display: one makes control bytes visible as \xNN,
 * the other shortens long texts and states their full size.
 */
#include "Ostrel/Util/Escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The keep string lists control characters to pass through unchanged, as newline and tab do in the
// fourth case.
TEST(EscapeControls, ControlBytesBecomeVisibleAndTheRestStays) {
  struct Case {
    std::string text;
    std::string keep;
    std::string shown;
  };
  // Some literals are split in two because a \x escape takes in all the hex digits that follow:
  // "\x9b31m" written in one piece would not be the byte 9b and then "31m".
  const Case cases[] = {
      {"plain words", "", "plain words"},
      {"\x1b[2J\x1b]0;owned\x07", "", "\\x1b[2J\\x1b]0;owned\\x07"},  // clear screen, window title
      {"one\ntwo\tthree\r", "", "one\\x0atwo\\x09three\\x0d"},
      {"one\ntwo\tthree\r", "\n\t", "one\ntwo\tthree\\x0d"},
      {"nul \0 del \x7f"s, "", "nul \\x00 del \\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
      {"csi \xc2\x9b"
       "31m nbsp \xc2\xa0",
       "", "csi \\xc2\\x9b31m nbsp \xc2\xa0"},  // C1 in UTF-8
      {"8-bit csi \x9b"
       "31m",
       "", "8-bit csi \\x9b31m"},                                        // a lone C1 byte
      {"latin-1 \xe9t\xe9 \xff\xfe", "", "latin-1 \xe9t\xe9 \xff\xfe"},  // other bytes kept
      {"cut \xe2\x82", "", "cut \xe2\\x82"},  // an unfinished sequence: its continuation byte is a lone one
      {"\\x1b stays as typed", "", "\\x1b stays as typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Ostrel::Util::escape_controls(c.text, c.keep), c.shown);
  }
}

TEST(Excerpt, LongTextsAreCutWithTheirSize) {
  EXPECT_EQ(Ostrel::Util::excerpt(std::string(200, 'a')), std::string(200, 'a'));
  // 10 << 20 is 10485760, the size shown. A text of exactly 200 bytes, the default limit, is not
  // cut.
  EXPECT_EQ(Ostrel::Util::excerpt(std::string(10 << 20, 'b')), std::string(200, 'b') + "... (10485760 bytes in all)");
  EXPECT_EQ(Ostrel::Util::excerpt("abcdef", 3), "abc... (6 bytes in all)");
}

}  // namespace
