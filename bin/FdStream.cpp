/*
 * Buffers the run's standard output and input over plain descriptors, once as a byte sink and once
 * as iostream buffers. Both output classes gather text and send it through a write_through that
 * keeps the first errno and drops whatever follows, so a failure shows only when error() is asked
 * after a flush. Streams owns both outputs and flushes one before handing out the other, which
 * keeps their text in order.
 */
#include "bin/FdStream.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace crontab {

using Ostrel::Util::write_all;

void FdOutput::write_through(std::string_view text) {
  // After a failure the rest is dropped: the run already ends with status 1.
  if (error_ != 0) return;
  Ostrel::Util::ErrnoGuard keep;
  // errno is copied here because the guard puts the caller's value back on return.
  if (!write_all(fd_, text)) error_ = errno;
}

void FdOutput::write(std::string_view text) {
  // With 8000 bytes held, a 300-byte text would make 8300, over 8192, so the 8000 go out first and
  // the 300 are buffered. A 9000-byte text follows the flush directly, unbuffered.
  if (buf_.size() + text.size() > STREAM_BUFFER_SIZE) {
    flush();
    if (text.size() > STREAM_BUFFER_SIZE) {
      write_through(text);
      return;
    }
  }
  buf_ += text;
}

void FdOutput::flush() {
  if (buf_.empty()) return;
  write_through(buf_);
  buf_.clear();
}

bool ensure_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as every lower one is open.
    const int got = ::open("/dev/null", O_RDONLY);
    if (got == fd) continue;
    if (got >= 0) {
      ::close(got);
      // The open succeeded, so errno says nothing yet; false promises the caller one.
      errno = EBADF;
    }
    return false;
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  // A read error ends the input like end of file, on purpose: the command has
  // one answer for a standard input that gives nothing ("No input on stdin").
  (void)Ostrel::Util::read_all(fd, text);
  return text;
}

FdOutBuf::FdOutBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

FdOutBuf::~FdOutBuf() { drain(); }

bool FdOutBuf::write_through(std::string_view text) {
  if (error_ != 0) return false;
  if (text.empty()) return true;
  if (write_all(fd_, text)) return true;
  error_ = errno;
  return false;
}

bool FdOutBuf::drain() {
  const bool written = write_through(std::string_view(pbase(), static_cast<size_t>(pptr() - pbase())));
  // Emptied after a failure too, so overflow and the destructor never meet the dropped text again.
  setp(buf_, buf_ + sizeof buf_);
  return written;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  // Called with eof there is no character to store, and not_eof turns it into a value that means
  // success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= epptr() - pptr()) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // Larger than the room left: the buffer goes first, then the text itself.
  if (!drain()) return 0;
  return write_through(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

int FdOutBuf::sync() { return drain() ? 0 : -1; }

FdInBuf::FdInBuf(int fd) : fd_(fd) { setg(buf_, buf_, buf_); }

FdInBuf::int_type FdInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

std::streamsize FdInBuf::xsgetn(char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    // underflow only refills and leaves the character in place; the copy below consumes it. At end
    // of input the count is simply short.
    if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) break;
    std::streamsize k = std::min<std::streamsize>(n - done, egptr() - gptr());
    std::memcpy(s + done, gptr(), static_cast<size_t>(k));
    gbump(static_cast<int>(k));
    done += k;
  }
  return done;
}

Output& Streams::raw_out() {
  if (out_) out_->flush();
  return raw_;
}

std::ostream& Streams::out() {
  raw_.flush();
  if (!out_) {
    // On the heap and declared before out_, so the buffer keeps its address and outlives the
    // stream that points to it.
    out_buf_ = std::make_unique<FdOutBuf>(STDOUT_FILENO);
    out_.emplace(out_buf_.get());
  }
  return *out_;
}

std::istream& Streams::in() {
  if (!in_) {
    in_buf_ = std::make_unique<FdInBuf>(STDIN_FILENO);
    in_.emplace(in_buf_.get());
  }
  return *in_;
}

void Streams::flush() {
  raw_.flush();
  if (out_) out_->flush();
}

int Streams::write_error() const noexcept {
  if (raw_.error() != 0) return raw_.error();
  return out_buf_ ? out_buf_->error() : 0;
}

}  // namespace crontab
