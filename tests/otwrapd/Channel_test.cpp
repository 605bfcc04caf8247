// The monitor's rule for its worker's messages, and the channel's framing:
// a message a state does not allow, or bytes that are not a message, end
// the worker as if it had stopped.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "otwrapd/Channel.hpp"

namespace {

using namespace otwrapd;
using Clock = std::chrono::steady_clock;

TEST(OtwrapdChannel, EachStateAcceptsOnlyItsMessages) {
  struct Case {
    State state;
    Kind kind;
    Function function;
    std::optional<State> next;
  } cases[] = {
      {State::Reading, Kind::RequestRead, Function::Fetch, State::Locking},
      {State::Reading, Kind::RequestRead, Function::Save, State::Locking},
      {State::Reading, Kind::RequestRead, Function::None, std::nullopt},
      {State::Reading, Kind::Answered, Function::None, State::Done},  // a bad request
      {State::Reading, Kind::Locked, Function::Fetch, std::nullopt},
      {State::Locking, Kind::Locked, Function::Fetch, State::Fetching},
      {State::Locking, Kind::Locked, Function::Save, State::Running},
      {State::Locking, Kind::Answered, Function::Save, State::Done},  // busy, denied
      {State::Locking, Kind::RequestRead, Function::Save, std::nullopt},
      {State::Locking, Kind::RunEnded, Function::Save, std::nullopt},
      {State::Fetching, Kind::Answered, Function::Fetch, State::Done},
      {State::Fetching, Kind::RunEnded, Function::Fetch, std::nullopt},
      {State::Running, Kind::RunEnded, Function::Save, State::Answering},
      {State::Running, Kind::Answered, Function::Save, std::nullopt},  // not before the history step
      {State::Running, Kind::Locked, Function::Save, std::nullopt},
      {State::Answering, Kind::Answered, Function::Save, State::Done},
      {State::Answering, Kind::RunEnded, Function::Save, std::nullopt},
      {State::Done, Kind::Answered, Function::Save, std::nullopt},
      // The monitor's own kinds never come from a worker.
      {State::Locking, Kind::SpoolFile, Function::Fetch, std::nullopt},
      {State::Running, Kind::Go, Function::Save, std::nullopt},
      {State::Running, Kind::Proceed, Function::Save, std::nullopt},
      {State::Reading, Kind::Failure, Function::Fetch, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " kind " << int(c.kind) << " function "
                                    << int(c.function));
    EXPECT_EQ(next_state(c.state, c.kind, c.function), c.next);
  }
}

struct Pair {
  ChannelPair ends = open_channel();
};

TEST(OtwrapdChannel, MessagesArriveWholeAndNonsenseIsNoMessage) {
  Pair p;
  Message sent{.kind = Kind::Answered,
               .function = Function::Save,
               .outcome = Outcome::Installed,
               .bytes_in = 123456789012ull,
               .bytes_out = 42};
  ASSERT_TRUE(send_message(p.ends.worker.get(), sent));
  std::optional<Message> got = receive_message(p.ends.monitor.get(), Clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::Answered);
  EXPECT_EQ(got->function, Function::Save);
  EXPECT_EQ(got->outcome, Outcome::Installed);
  EXPECT_EQ(got->bytes_in, 123456789012ull);
  EXPECT_EQ(got->bytes_out, 42u);

  // A text is cut at its limit; nothing waits past the deadline.
  ASSERT_TRUE(send_message(p.ends.monitor.get(), Message{.kind = Kind::Failure, .text = std::string(5000, 'x')}));
  got = receive_message(p.ends.worker.get(), Clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text.size(), MAX_MESSAGE_TEXT);
  EXPECT_FALSE(receive_message(p.ends.worker.get(), Clock::now() + std::chrono::milliseconds(20)));

  // Bytes that are not a message: too short, a kind or an outcome out of
  // range, a text size that is not the packet's.
  const std::string bad[] = {std::string("\x04", 1), std::string(24, '\0'),
                             std::string("\x04\x02\xff") + std::string(21, '\0'),
                             std::string("\x09\x00\x00\x00\x05\x00\x00\x00", 8) + std::string(16, '\0') + "ab"};
  for (const std::string& b : bad) {
    ASSERT_EQ(::send(p.ends.worker.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    EXPECT_FALSE(receive_message(p.ends.monitor.get(), Clock::now() + std::chrono::seconds(1))) << b.size();
  }
  // And the end of the peer.
  p.ends.worker.reset();
  EXPECT_FALSE(receive_message(p.ends.monitor.get(), Clock::now() + std::chrono::seconds(1)));
}

}  // namespace
