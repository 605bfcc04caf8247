/*
 * Checks how UNIX socket names are packed into raw address bytes, unpacked again and used to
 * connect. The packing cases compare exact bytes, so strings that hold NUL bytes are built with an
 * explicit length. The connecting cases bind a real listener in this same process and then connect
 * to it, with file system sockets placed in a temporary directory that the fixture makes and
 * removes. A last case looks up socket constants by name.
 */
#include "Ostrel/Socket/UNIX/Micro.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Ostrel/Socket/Constants.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Micro = Ostrel::Socket::UNIX::Micro;
using Ostrel::Util::UniqueFd;

namespace {

// The caller owns the returned descriptor and must hold it while clients connect, since closing it
// ends the listening.
UniqueFd listen_on(const std::string& packed_name_bytes) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, packed_name_bytes.data(), packed_name_bytes.size());
  // The length covers just the bytes given, without a terminator. An abstract name is defined by
  // its exact length, so counting the rest of sun_path would bind a different name.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + packed_name_bytes.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), len), 0) << strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

}  // namespace

TEST(MicroSockaddrUn, PacksFamilyLittleEndianThenTerminatedName) {
  // The length is family (2) + name (11) + terminator (1) = 14; without it the string would end at
  // the first NUL, after one byte.
  EXPECT_EQ(Micro::micro_sockaddr_un("/run/x.sock"), std::string("\x01\x00/run/x.sock\x00", 2 + 11 + 1));
  EXPECT_EQ(Micro::micro_sockaddr_un(""), std::string("\x01\x00\x00", 3));
}

TEST(MicroSockaddrUn, AcceptsUpTo107BytesAndNamesTheExcess) {
  const std::string n107(107, 'a');
  EXPECT_EQ(Micro::micro_sockaddr_un(n107).size(), 2u + 107 + 1);
  struct Case {
    std::size_t length;
    std::string excess;
  };
  // The excess is counted from 107: 108 - 107 = 1 and 150 - 107 = 43.
  for (const Case& c : {Case{108, "1 byte"}, Case{150, "43 byte"}}) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'b');
    try {
      Micro::micro_sockaddr_un(name);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(name), std::string::npos) << what;
      EXPECT_NE(what.find(c.excess), std::string::npos) << what;
      EXPECT_NE(what.find("107"), std::string::npos) << what;
    }
  }
}

TEST(MicroSockaddrUn, AbstractNameIsCarriedUnchanged) {
  // The leading NUL marks the name as abstract. No terminator is added to it, and the NUL in the
  // middle is data like the other bytes.
  const std::string name("\0abs\0tract", 10);
  const std::string packed = Micro::micro_sockaddr_un(name);
  EXPECT_EQ(packed, std::string("\x01\x00", 2) + name);
  EXPECT_EQ(Micro::unpack_sockaddr_un(packed), name);
}

TEST(UnpackSockaddrUn, ReturnsTheNameOfEachForm) {
  struct Case {
    std::string address;
    std::string name;
  };
  const Case cases[] = {
      {std::string("\x01\x00/a/b\x00", 7), "/a/b"},
      {std::string("\x01\x00/a/b", 6), "/a/b"},                            // no terminator
      {std::string("\x01\x00/a\x00junk", 9), "/a"},                        // stops at the terminator
      {std::string("\x01\x00\x00xy\x00z", 7), std::string("\0xy\0z", 5)},  // marked: everything
      {std::string("\x01\x00", 2), ""},
      {std::string("\x01", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.address));
    EXPECT_EQ(Micro::unpack_sockaddr_un(c.address), c.name);
  }
  const std::string n107(107, 'z');
  EXPECT_EQ(Micro::unpack_sockaddr_un(Micro::micro_sockaddr_un(n107)), n107);
}

class MicroConnect : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-micro-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The sockets must go first, because rmdir removes nothing but an empty directory. Tests
    // therefore record a path before they bind it.
    for (const std::string& p : cleanup_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::vector<std::string> cleanup_;
};

TEST_F(MicroConnect, ConnectsToAFileSystemSocket) {
  const std::string path = dir_ + "/s";
  cleanup_.push_back(path);
  UniqueFd server = listen_on(path);
  UniqueFd client;
  ASSERT_TRUE(Micro::connect(client, path)) << strerror(errno);
  EXPECT_TRUE(client.valid());
  EXPECT_NE(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
  UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted.valid());
}

TEST_F(MicroConnect, ConnectsToAnAbstractSocket) {
  // Abstract names are shared outside the file system, so the process id and the six random
  // characters from mkdtemp keep parallel runs apart. No unlink is needed afterwards.
  const std::string name =
      std::string("\0ostrel-micro-test-", 19) + std::to_string(::getpid()) + dir_.substr(dir_.size() - 6);
  UniqueFd server = listen_on(name);
  UniqueFd client;
  // This succeeds without an accept, because the listener's backlog holds the pending connection.
  EXPECT_TRUE(Micro::connect(client, name)) << strerror(errno);
}

TEST_F(MicroConnect, MissingSocketFailsWithErrno) {
  UniqueFd client;
  // Cleared first, so that ENOENT below must come from the connect call.
  errno = 0;
  EXPECT_FALSE(Micro::connect(client, dir_ + "/missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MicroConnect, NameOf107BytesIsUsableAnd108Throws) {
  std::string path = dir_ + "/";
  // Pads the path with 'n' to exactly 107 bytes, whatever the length of dir_; adding "x" below
  // makes 108.
  path += std::string(107 - path.size(), 'n');
  ASSERT_EQ(path.size(), 107u);
  cleanup_.push_back(path);
  UniqueFd server = listen_on(path);
  UniqueFd client;
  EXPECT_TRUE(Micro::connect(client, path)) << strerror(errno);
  UniqueFd other;
  EXPECT_THROW(Micro::connect(other, path + "x"), std::runtime_error);
}

TEST(SocketConstants, LooksUpByName) {
  namespace C = Ostrel::Socket::Constants;
  EXPECT_EQ(C::value("SHUT_WR"), SHUT_WR);
  EXPECT_EQ(C::lookup("MSG_NOSIGNAL"), MSG_NOSIGNAL);
  // The lookup is case-sensitive: an unknown name gives an empty result from lookup but an
  // exception from value.
  EXPECT_EQ(C::lookup("af_unix"), std::nullopt);
  EXPECT_THROW(C::value("NOPE"), std::out_of_range);
}
