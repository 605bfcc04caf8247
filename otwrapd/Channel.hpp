// The channel between a connection's monitor (root) and its worker (the
// caller): a SOCK_SEQPACKET pair, one message a packet, a fixed binary
// header (numbers, never decimal text) and, from the monitor only, a text
// or a descriptor. The monitor trusts nothing the worker says beyond these
// steps, and only in the state that allows them: any other message ends
// the worker as if it had stopped.
//
//   kind         from     payload            accepted in   effect
//   RequestRead  worker   function           Reading       -> Locking: the lock's deadline starts
//   Locked       worker   -                  Locking       fetch: the monitor opens the spool file
//                                                          and answers SpoolFile, NoCrontab or
//                                                          Failure (-> Answering); save: it opens
//                                                          the text the run may replace and answers
//                                                          Go (-> Running) or Failure (-> Answering)
//   RunEnded     worker   stopped            Running       the history step after the run (count,
//                                                          leftovers, the replaced text); the monitor
//                                                          answers Proceed (-> Answering)
//   Answered     worker   function, outcome, Reading,      -> Done: the connection's slot is given
//                         bytes in and out   Locking,      back, the connection closed, the
//                                            Answering     replaced text kept
//   SpoolFile    monitor  descriptor         -             the caller's crontab file, opened as root
//   NoCrontab    monitor  -                  -             the caller has no crontab
//   Go           monitor  -                  -             the system crontab may run now
//   Proceed      monitor  -                  -             release the lock, then answer
//   Failure      monitor  text               -             answer with this failure
//   Conflict     monitor  -                  -             (to a save's Locked) the crontab changed since
//                                                          this process fetched it: refuse, do not run
//                                                          (-> Answering)
//
// The worker answers a request it cannot serve (bad bytes, denied, busy)
// without the steps between, so Answered is accepted wherever an answer
// may come.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/Outcome.hpp"

namespace otwrapd {

enum class Kind : std::uint8_t {
  RequestRead = 1,
  Locked,
  RunEnded,
  Answered,
  SpoolFile,
  NoCrontab,
  Go,
  Proceed,
  Failure,
  Conflict,
};

// Where the monitor sees its worker.
enum class State : std::uint8_t { Reading, Locking, Fetching, Running, Answering, Done };

// The state after the worker's message in state, for a request of function;
// nothing when the state does not accept the message (or the monitor's
// kinds, which a worker never sends).
std::optional<State> next_state(State state, Kind kind, Function function);

struct Message {
  Kind kind{};
  Function function = Function::None;
  Outcome outcome = Outcome::Failed;
  bool stopped = false;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::string text{};           // Failure
  Ostrel::Util::UniqueFd fd{};  // SpoolFile
};

// The longest text a message carries; a longer one is cut.
inline constexpr std::size_t MAX_MESSAGE_TEXT = 1024;

// A new pair (close-on-exec). Throws SysError.
struct ChannelPair {
  Ostrel::Util::UniqueFd monitor, worker;
};
ChannelPair open_channel();

// Sends m (its fd passed along when valid); false when the peer is gone.
bool send_message(int channel, const Message& m);
// One whole message by deadline; nothing when the peer is gone, the
// deadline passed or what came is not a message (a wrong size, a kind,
// function or outcome out of range). Descriptors that come with any other
// kind than SpoolFile are closed.
std::optional<Message> receive_message(int channel, std::chrono::steady_clock::time_point deadline);

}  // namespace otwrapd
