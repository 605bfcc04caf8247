// The table in the header must agree with the system headers.
#include "Ostrel/Socket/Constants.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace Ostrel::Socket::Constants {

// A name missing from the table makes value() throw, which no constant expression may do, so a
// lost or misspelt entry stops the build just as a wrong number does.
static_assert(value("AF_UNIX") == AF_UNIX);
static_assert(value("SOCK_STREAM") == SOCK_STREAM);
static_assert(value("SHUT_RD") == SHUT_RD);
static_assert(value("SHUT_WR") == SHUT_WR);
static_assert(value("SHUT_RDWR") == SHUT_RDWR);
static_assert(value("AF_INET") == AF_INET);
static_assert(value("PF_INET") == PF_INET);
static_assert(value("AF_INET6") == AF_INET6);
static_assert(value("PF_INET6") == PF_INET6);
static_assert(value("SOL_SOCKET") == SOL_SOCKET);
static_assert(value("SO_REUSEADDR") == SO_REUSEADDR);
static_assert(value("SO_PEERCRED") == SO_PEERCRED);
static_assert(value("SOCK_NONBLOCK") == SOCK_NONBLOCK);
static_assert(value("MSG_PEEK") == MSG_PEEK);
static_assert(value("MSG_NOSIGNAL") == MSG_NOSIGNAL);
static_assert(value("IPPROTO_TCP") == IPPROTO_TCP);
// The PROTO_ entries are held to the system's IPPROTO_ macros; TCP stands in the table under both
// spellings, each 6.
static_assert(value("PROTO_TCP") == IPPROTO_TCP);
static_assert(value("PROTO_IP") == IPPROTO_IP);
static_assert(value("PROTO_ICMP") == IPPROTO_ICMP);
static_assert(value("PROTO_UDP") == IPPROTO_UDP);
// Covers the miss as well: an unknown name gives an empty optional, not a number.
static_assert(!lookup("AF_NOSUCH"));

}  // namespace Ostrel::Socket::Constants
