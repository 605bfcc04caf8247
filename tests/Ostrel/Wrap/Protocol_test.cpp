// The protocol component: the truth rule and value-to-text, the request on
// the wire both ways, the server-side reader's limits and its handling of
// passed descriptors, and the result records.
#include "Ostrel/Wrap/Protocol.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "Ostrel/FDPass.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace json = boost::json;
namespace P = Ostrel::Wrap::Protocol;
using Ostrel::Util::UniqueFd;
using namespace std::chrono_literals;

namespace {

// Owns both ends of a connection; a test may close one end early with reset(), and the rest closes
// when the pair goes out of scope.
struct Pair {
  UniqueFd client, server;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a closed peer
// into a failed assertion instead of a SIGPIPE that would end the test program. A failed ASSERT
// leaves this helper only, and the calling test goes on.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The deadline is a fixed point in time counted from this call, so build the limits right where
// the read starts. The defaults are 1 MiB and five seconds.
P::ReadLimits limits(std::size_t max = 1 << 20, std::chrono::milliseconds within = 5s) {
  return {max, std::chrono::steady_clock::now() + within};
}

// Tests compare this count before and after a read to see whether a received descriptor was left
// open. Entries starting with a dot are the directory's own links and are skipped.
int open_fd_count() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count - 1;  // the listing's own descriptor
}

// Leaves action unset on purpose, so that the round trip can check that an absent member stays
// absent.
P::Request crontab_save(std::string text) {
  P::Request r;
  r.namespace_ = std::string(P::CRON_NAMESPACE);
  r.module = std::string(P::CRON_MODULE);
  r.function = std::string(P::SAVE_FUNCTION);
  json::object env;
  env["REMOTE_ADDR"] = "192.0.2.7";
  r.env = env;
  json::object data;
  data[P::KEY_CRONTAB] = json::string_view(text);
  r.data = data;
  return r;
}

}  // namespace

TEST(ProtocolValues, TruthAndTextFollowTheDynamicRule) {
  struct Case {
    const char* json;
    bool truth;
    const char* text;
  };
  // Truth is judged on the value and not on its text: 0.0 is false although its text is "0E0", and
  // the string "00" is true although it looks like zero. An empty list or map is true, unlike the
  // empty string.
  const Case cases[] = {
      {"null", false, ""},    {"false", false, ""},  {"true", true, "1"}, {"0", false, "0"},
      {"7", true, "7"},       {"0.0", false, "0E0"}, {"\"\"", false, ""}, {"\"0\"", false, "0"},
      {"\"00\"", true, "00"}, {"[]", true, "[]"},    {"{}", true, "{}"},  {"{\"a\":1}", true, "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::value v = json::parse(c.json);
    EXPECT_EQ(P::truthy(v), c.truth);
    EXPECT_EQ(P::text_of(v), c.text);
  }
  EXPECT_FALSE(P::truthy(nullptr));
  // The overload for a pointer lets a test pass the result of if_contains directly, and a missing
  // member then reads as empty text.
  EXPECT_EQ(P::text_of(nullptr), "");
}

TEST(ProtocolRequest, RoundTripKeepsEveryByte) {
  // Holds bytes that are not UTF-8, control characters, a quote, a backslash and a zero byte. The
  // zero byte is appended by count, because building a string from a plain literal would stop at
  // it.
  const std::string text = std::string("0 * * * * /bin/echo \xff\xfe\r\b\x01\"\\\n", 28) + std::string(1, '\0') + "x\n";
  const std::string wire = P::encode_request(crontab_save(text));
  // The crontab text itself contains newlines, so this passes only if they are escaped inside the
  // JSON and the first raw one belongs to the closing text.
  EXPECT_EQ(wire.find('\n'), wire.size() - P::REQUEST_END.size()) << "one line, then the closing text";
  EXPECT_TRUE(wire.ends_with(P::REQUEST_END));

  const P::Request back = P::parse_request(wire);
  EXPECT_EQ(back.namespace_, P::CRON_NAMESPACE);
  EXPECT_EQ(back.module, P::CRON_MODULE);
  EXPECT_EQ(back.function, P::SAVE_FUNCTION);
  EXPECT_FALSE(back.action);
  EXPECT_EQ(P::text_of(back.env.as_object().if_contains("REMOTE_ADDR")), "192.0.2.7");
  EXPECT_EQ(P::text_of(back.data.as_object().if_contains(P::KEY_CRONTAB)), text);
}

TEST(ProtocolRequest, RefusesWhatIsNotARecordOfTheSevenMembers) {
  using K = P::RequestError::Kind;
  const std::string ok = P::encode_request(crontab_save("x\n"));
  // The bare JSON without its closing text, to which the first cases attach nothing or an
  // incomplete ending.
  const std::string body = ok.substr(0, ok.size() - P::REQUEST_END.size());
  const std::string end(P::REQUEST_END);
  // Left without its closing brace, so that a case can add an extra member, a stray comma or just
  // the brace.
  const std::string base =
      R"({"version":"1.0","namespace":null,"module":null,"function":null,"action":null,"env":null,"data":null)";
  struct Case {
    std::string wire;
    K kind;
  };
  // A missing closing text is reported as such even for an empty wire. A version must be the
  // string "1.0": the number 1.0 is refused with the same kind as "2.0". A member too few or too
  // many, or one of the wrong type, counts as a bad record.
  const Case cases[] = {
      {body, K::NoClosingText},
      {body + "\nEN", K::NoClosingText},
      {"", K::NoClosingText},
      {"{\"version\":" + end, K::NotJson},
      {"[]" + end, K::BadRecord},
      {"null" + end, K::BadRecord},
      {base + ",\"extra\":1}" + end, K::BadRecord},
      {R"({"version":"1.0","namespace":null,"module":null,"function":null,"action":null,"env":null})" + end,
       K::BadRecord},
      {R"({"version":"2.0","namespace":null,"module":null,"function":null,"action":null,"env":null,"data":null})" + end,
       K::WrongVersion},
      {R"({"version":1.0,"namespace":null,"module":null,"function":null,"action":null,"env":null,"data":null})" + end,
       K::WrongVersion},
      {R"({"version":"1.0","namespace":7,"module":null,"function":null,"action":null,"env":null,"data":null})" + end,
       K::BadRecord},
      {R"({"version":"1.0","namespace":null,"module":null,"function":null,"action":null,"env":"x","data":null})" + end,
       K::BadRecord},
      {base + "," + end, K::NotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    try {
      (void)P::parse_request(c.wire);
      ADD_FAILURE() << "accepted";
    } catch (const P::RequestError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(std::string(e.what()).find("namespace\":7"), std::string::npos) << "never quotes the request";
    }
  }
  // The shared base is accepted once it is closed, so the refusals built on it come from what each
  // case added.
  EXPECT_NO_THROW((void)P::parse_request(base + "}" + end));
}

TEST(ProtocolReader, ReadsToEndDroppingThePassedDescriptorByte) {
  Pair p = socket_pair();
  // Counted after the socket pair exists, so that its two descriptors are in both counts and
  // cancel out.
  const int before = open_fd_count();
  UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(Ostrel::FDPass::send(p.client.get(), passed.get()));
  // The test's own copy is closed before the read, so a higher count at the end can only come from
  // the received one.
  passed.reset();
  const std::string wire = P::encode_request(crontab_save("* * * * * true\n"));
  send_all(p.client.get(), wire);
  ::shutdown(p.client.get(), SHUT_WR);

  EXPECT_EQ(P::read_request_bytes(p.server.get(), limits()), wire);
  EXPECT_EQ(open_fd_count(), before) << "the passed descriptor was closed";
}

TEST(ProtocolReader, ClosesAFloodOfPassedDescriptors) {
  Pair p = socket_pair();
  const int before = open_fd_count();
  {
    // The inner scope closes the test's own 253 descriptors before the read, leaving only the
    // received copies to be counted.
    std::vector<UniqueFd> many;
    std::vector<int> raw;
    for (int i = 0; i < 253; ++i) {
      many.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      raw.push_back(many.back().get());
    }
    const char byte = P::FDPASS_BYTE;
    // All the descriptors travel with a single carrier byte, which the reader must drop as it does
    // for one descriptor.
    ASSERT_TRUE(Ostrel::FDPass::send(p.client.get(), raw, &byte, 1));
  }
  send_all(p.client.get(), "{}\nEND");
  ::shutdown(p.client.get(), SHUT_WR);
  EXPECT_EQ(P::read_request_bytes(p.server.get(), limits()), "{}\nEND");
  EXPECT_EQ(open_fd_count(), before);
}

TEST(ProtocolReader, StopsAtTheLimitWithoutReadingTheRest) {
  Pair p = socket_pair();
  // One byte over the limit of 99, and the client end stays open: a reader that missed the limit
  // would wait for more and end with Timeout instead of TooLarge.
  send_all(p.client.get(), std::string(100, 'x'));
  try {
    (void)P::read_request_bytes(p.server.get(), limits(99));
    ADD_FAILURE() << "accepted";
  } catch (const P::RequestError& e) {
    EXPECT_EQ(e.kind(), P::RequestError::Kind::TooLarge);
  }
  // Exactly the limit is still a request.
  Pair q = socket_pair();
  send_all(q.client.get(), std::string(99, 'x'));
  ::shutdown(q.client.get(), SHUT_WR);
  EXPECT_EQ(P::read_request_bytes(q.server.get(), limits(99)).size(), 99u);
}

TEST(ProtocolReader, GivesUpOnAClientThatNeverFinishes) {
  Pair p = socket_pair();
  send_all(p.client.get(), "{\"version\"");  // and never half-closes
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)P::read_request_bytes(p.server.get(), limits(1 << 20, 200ms));
    ADD_FAILURE() << "returned";
  } catch (const P::RequestError& e) {
    EXPECT_EQ(e.kind(), P::RequestError::Kind::Timeout);
  }
  // The margin over 200 ms is wide so that a slow host does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ProtocolReader, ATrickleCannotOutlastTheDeadline) {
  Pair p = socket_pair();
  std::thread trickle([fd = p.client.get()] {
    // Forty bytes at 20 ms apart last at least 800 ms. Each gap is well below 150 ms, so a time
    // limit that started anew with every byte would not stop this client, while the fixed deadline
    // does.
    for (int i = 0; i < 40; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  try {
    (void)P::read_request_bytes(p.server.get(), limits(1 << 20, 150ms));
    ADD_FAILURE() << "returned";
  } catch (const P::RequestError& e) {
    EXPECT_EQ(e.kind(), P::RequestError::Kind::Timeout);
  }
  // Closing the server end makes the next send fail, so the thread ends early. The join must come
  // before the pair goes out of scope, because the thread uses the client's raw descriptor number.
  p.server.reset();
  trickle.join();
}

TEST(ProtocolRecords, AnswersHaveTheDocumentedShapes) {
  struct Case {
    json::object record;
    const char* wire;
  };
  // The outer status tells whether the daemon handled the request, so a refused install and a
  // denial still carry 1 there; the result of the install is the status inside data. An exit_code
  // member appears only when a code is given.
  const Case cases[] = {
      {P::crontab_record("ok", "a\r\n"), R"({"status":1,"statusmsg":"ok","data":{"crontab":"a\r\n"}})"},
      {P::installed_record("done"), R"({"status":1,"statusmsg":"done","data":{"status":1,"statusmsg":"done"}})"},
      {P::refused_install_record("refused", "\"-\":0: bad minute\nerrors"),
       R"({"status":1,"statusmsg":"refused","data":{"status":0,"statusmsg":"\"-\":0: bad minute\nerrors"}})"},
      {P::denied_record("no"), R"({"status":1,"statusmsg":"no","data":{"denied":1}})"},
      {P::failure_record("busy"), R"({"status":0,"error":1,"statusmsg":"busy"})"},
      {P::failure_record("killed", 9), R"({"status":0,"error":1,"statusmsg":"killed","exit_code":9})"},
  };
  for (const Case& c : cases) EXPECT_EQ(P::encode_answer(c.record), c.wire);
}
