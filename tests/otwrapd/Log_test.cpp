/*
 * Checks how text from a request is escaped before it is logged. request_message writes name=value
 * fields parted by blanks, so a blank inside a value has to be escaped, and log_value escapes the
 * backslash as well. log_line then makes one line of a whole message: it escapes control bytes but
 * keeps blanks and backslashes, so escapes made earlier are not escaped twice.
 */
#include "otwrapd/Log.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace otwrapd;

namespace {

// An account name chosen to rewrite the reader's terminal and to forge a
// field of the request line.
constexpr std::string_view kHostile = "ev il\x1b]0;pwned\x07\x1b[2J outcome=installed";

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

TEST(DaemonLog, AHostileAccountNameIsEscapedInTheRequestLine) {
  RequestLog r{.uid = 4666, .user = std::string(kHostile), .function = "save", .outcome = "refused"};
  r.bytes_in = 10;
  r.bytes_out = 20;
  r.milliseconds = 3;
  const std::string message = request_message(r);
  EXPECT_EQ(message,
            "request uid=4666 user=ev\\x20il\\x1b]0;pwned\\x07\\x1b[2J\\x20outcome=installed function=save "
            "outcome=refused in=10 out=20 ms=3 rss=-");
  // One outcome field, the real one.
  std::istringstream fields(message);
  // Extraction splits at blanks: a raw blank left in user would make the forged field a token of
  // its own and the count 2.
  int outcomes = 0;
  for (std::string f; fields >> f;)
    if (f.starts_with("outcome=")) ++outcomes;
  EXPECT_EQ(outcomes, 1) << message;
  // The closing line feed is outside the range printable_ascii accepts, so it is checked alone and
  // cut off first.
  const std::string line = log_line(Priority::Notice, message);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(printable_ascii(std::string_view(line).substr(0, line.size() - 1))) << line;
}

}  // namespace

namespace {

TEST(DaemonLog, AValueKeepsOnlyPrintableAsciiOtherThanBlanksAndTheBackslash) {
  using namespace std::string_literals;
  // std::string members keep a NUL byte inside a value; a C string would end there.
  const struct {
    std::string value, logged;
  } rows[] = {
      {"alice", "alice"},
      {"u01.web-1_x", "u01.web-1_x"},
      {"a b", "a\\x20b"},
      {"a\tb", "a\\x09b"},
      {"a\\x20b", "a\\x5cx20b"},  // the backslash too: an escape reads back one way
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {"\0\x1f\x7f"s, "\\x00\\x1f\\x7f"},
      {"j\xc3\xb6rg", "j\\xc3\\xb6rg"},  // UTF-8 as its bytes
      {"~!\"#=", "~!\"#="},
  };
  for (const auto& r : rows) EXPECT_EQ(log_value(r.value), r.logged) << r.logged;
}

TEST(DaemonLog, AMessageKeepsItsBlanksAndLosesEveryOtherControlByte) {
  const std::string line = log_line(Priority::Error, "history of a\\x20b: open(/x\ny\x1b[2J): No such file\r");
  // The text before the message varies from run to run, so the comparison starts after its closing
  // "Z ".
  const std::string_view message = std::string_view(line).substr(line.find("Z ") + 2);
  EXPECT_EQ(message, "history of a\\x20b: open(/x\\x0ay\\x1b[2J): No such file\\x0d\n");
}

}  // namespace
