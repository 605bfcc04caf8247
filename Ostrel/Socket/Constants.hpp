// The Linux values of the socket interface under their usual names, as a
// table with a lookup by name (the names are C library macros and cannot be
// C++ identifiers where the system headers are included). Constants.cpp
// checks every entry against those headers at compile time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Ostrel::Socket::Constants {

struct Constant {
  std::string_view name;
  int value;
};

inline constexpr Constant TABLE[] = {
    {"AF_UNIX", 1},      {"SOCK_STREAM", 1},  {"SHUT_RD", 0},          {"SHUT_WR", 1},    {"SHUT_RDWR", 2},
    {"AF_INET", 2},      {"PF_INET", 2},      {"AF_INET6", 10},        {"PF_INET6", 10},  {"SOL_SOCKET", 1},
    {"SO_REUSEADDR", 2}, {"SO_PEERCRED", 17}, {"SOCK_NONBLOCK", 2048}, {"MSG_PEEK", 2},   {"MSG_NOSIGNAL", 16384},
    {"IPPROTO_TCP", 6},  {"PROTO_TCP", 6},    {"PROTO_IP", 0},         {"PROTO_ICMP", 1}, {"PROTO_UDP", 17},
};

// The value of a constant, or nothing for a name not in the table.
constexpr std::optional<int> lookup(std::string_view name) {
  for (const Constant& c : TABLE)
    if (c.name == name) return c.value;
  return std::nullopt;
}

// The value of a constant; throws std::out_of_range for an unknown name
// (and fails to compile in a constant expression).
constexpr int value(std::string_view name) {
  if (auto v = lookup(name)) return *v;
  throw std::out_of_range("Ostrel::Socket::Constants: no constant " + std::string(name));
}

}  // namespace Ostrel::Socket::Constants
