// The command's standard streams, made only as far as a run needs them.
//
// Building any iostream (even a std::streambuf) first builds the whole
// classic locale, which costs about a tenth of a millisecond and a dozen
// page faults on every run. The hand-over road must not pay it at all, and
// the daemon road's operations do not need it either: they write through
// Output, a plain buffered byte sink over write(2), and read standard input
// with read(2). Only the interactive edit, which talks with the user through
// std::ostream and std::istream, gets iostreams, built when it starts. The
// executable never names std::cout, std::cin or std::cerr, whose static
// construction would bring the locale back before main.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace crontab {

// What a stream over a descriptor holds before it writes, and asks for per
// read: small enough for the stack, large enough that a usual crontab
// listing is one write.
inline constexpr std::size_t STREAM_BUFFER_SIZE = 8192;

// Where an operation writes its messages.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() = 0;

  Output& operator<<(std::string_view text) {
    write(text);
    return *this;
  }
  Output& operator<<(char c) {
    write(std::string_view(&c, 1));
    return *this;
  }
};

// Collects the text, for tests.
class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_ += text; }
  void flush() override {}
  const std::string& str() const noexcept { return text_; }

 private:
  std::string text_;
};

// Buffered output to a descriptor. A write error drops the rest and is
// remembered for the end of the run (error()); errno is left as it was, for
// a caller that is reporting a failure of its own.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  ~FdOutput() override { flush(); }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  void write(std::string_view text) override;
  void flush() override;
  // The errno of the first failed write, 0 when every write succeeded.
  int error() const noexcept { return error_; }

 private:
  void write_through(std::string_view text);
  int fd_;
  int error_ = 0;
  std::string buf_;
};

// Makes sure descriptors 0, 1 and 2 are open, before the run opens anything
// else: one the caller closed would otherwise be handed to the next open
// (the daemon socket, the edit's temporary file) and receive messages meant
// for the user. Each closed one gets /dev/null, read-only, as the C library
// does for set-user-ID programs, so that writing to a standard output the
// caller closed still fails. Not close-on-exec: the editor and the system
// crontab inherit them. False (errno set) when one cannot be opened.
bool ensure_standard_descriptors() noexcept;

// The whole input of a descriptor; a closed descriptor or a read error ends
// it like end of input (what came before is kept).
std::string read_all(int fd);

// std::streambuf over descriptors, for the edit's iostreams.
class FdOutBuf : public std::streambuf {
 public:
  explicit FdOutBuf(int fd);
  ~FdOutBuf() override;
  // The errno of the first failed write, 0 when every write succeeded.
  int error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  bool write_through(std::string_view text);
  int fd_;
  int error_ = 0;
  char buf_[STREAM_BUFFER_SIZE];
};

class FdInBuf : public std::streambuf {
 public:
  explicit FdInBuf(int fd);

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  int fd_;
  char buf_[STREAM_BUFFER_SIZE];
};

// Standard output as a byte sink (cheap, always there) and, on first use,
// standard output and input as iostreams. Text written to one is flushed
// before the other is used.
class Streams {
 public:
  Output& raw_out();
  std::ostream& out();
  std::istream& in();
  void flush();
  // The errno of the first failed write to standard output through either
  // of them, 0 when there was none. Call after flush().
  int write_error() const noexcept;

 private:
  FdOutput raw_{1};
  std::unique_ptr<FdOutBuf> out_buf_;
  std::optional<std::ostream> out_;
  std::unique_ptr<FdInBuf> in_buf_;
  std::optional<std::istream> in_;
};

}  // namespace crontab
