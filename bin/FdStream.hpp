// Standard streams over raw descriptors, made only when a run needs them.
// The hand-over road (an ordinary caller replaced by the system crontab)
// must not pay for iostreams: std::cout and friends, once linked, are built
// with the whole classic locale before main. So the executable never names
// them; it writes through these buffers, built after the hand-over.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>

namespace crontab {

// Buffered output to a descriptor with write(2); a write error makes the
// stream bad (errno is kept).
class FdOutBuf : public std::streambuf {
 public:
  explicit FdOutBuf(int fd);
  ~FdOutBuf() override;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  int fd_;
  char buf_[8192];
};

// Buffered input from a descriptor with read(2); end of input, a closed
// descriptor and a read error all end the stream.
class FdInBuf : public std::streambuf {
 public:
  explicit FdInBuf(int fd);

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  int fd_;
  char buf_[8192];
};

// The run's standard output and input, each made on first use.
class Streams {
 public:
  std::ostream& out();
  std::istream& in();
  // Flushes standard output if it was ever made.
  void flush();

 private:
  std::unique_ptr<FdOutBuf> out_buf_;
  std::optional<std::ostream> out_;
  std::unique_ptr<FdInBuf> in_buf_;
  std::optional<std::istream> in_;
};

}  // namespace crontab
