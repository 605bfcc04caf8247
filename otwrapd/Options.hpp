// The daemon's command line. Nothing else configures it: the environment
// belongs to whoever started it (only systemd's LISTEN_* and NOTIFY_SOCKET
// are read, by Listen).
//
//   otwrapd [OPTIONS]                          serve
//   otwrapd [OPTIONS] history USER             list the kept generations
//   otwrapd [OPTIONS] restore USER [GENERATION]
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Version.hpp"
#include "Ostrel/Wrap/Protocol.hpp"
#include "otwrapd/Kind.hpp"

namespace otwrapd {

inline constexpr std::string_view PROGRAM = "otwrapd";
inline constexpr std::string_view VERSION_TEXT = Ostrel::Version::DAEMON_LINE;
inline constexpr std::string_view DEFAULT_SOCKET = Ostrel::Wrap::Protocol::SOCKET_PATH;
inline constexpr std::string_view DEFAULT_STATE_DIR = "/var/lib/otwrapd";

enum class Mode { Serve, History, Restore, Help, Version };

struct Options {
  Mode mode = Mode::Serve;
  std::string socket{DEFAULT_SOCKET};
  std::optional<std::string> spool{};  // nothing: the system crontab's own (Kind.hpp)
  std::string state_dir{DEFAULT_STATE_DIR};
  std::optional<std::string> crontab{};  // nothing: found as the command finds it
  std::optional<CrontabKind> kind{};     // nothing: detected from the program
  unsigned timeout_seconds = 10;
  std::size_t max_clients = 64;
  std::size_t max_per_user = 4;
  std::size_t max_text = 1048576;
  std::size_t history = 10;
  bool peer_pidfd = true;                          // --no-peer-pidfd (for tests): name the peer by its pid alone
  std::string user{};                              // history and restore
  std::optional<unsigned long long> generation{};  // restore; nothing: the newest
};

// What serving runs with: the options, the checked system crontab, its
// kind and the spool it writes.
struct Settings {
  Options options{};
  std::string program{};
  CrontabKind kind = CrontabKind::Debian;
  std::string spool{};
};

// The options, or the message for a wrong command line (naming what was
// wrong, without the usage).
struct ParseResult {
  std::optional<Options> options{};
  std::string error{};
};

ParseResult parse_options(const std::vector<std::string_view>& args);

// The usage text, ending in a line feed.
std::string usage();

}  // namespace otwrapd
