// Whole-file loading. A large regular file is loaded in three reads: one
// chunk of READ_CHUNK bytes, one read sized to the whole file, and the read
// that returns 0; a small file in two.
#include "Ostrel/LoadFile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/LoadFile/ReadFast.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel::LoadFile {

using ReadFast::READ_CHUNK;
using Util::UniqueFd;

namespace {

// O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal of the
// process.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

using Util::ErrnoGuard;

// Each line runs through its line feed, so "a\nb" gives "a\n" and "b", and "a\n" gives one line,
// not a second empty one. Empty content gives no lines.
Lines split_lines(const std::string& content) {
  Lines lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    lines.emplace_back(content, start, end - start);
    start = end;
  }
  return lines;
}

}  // namespace

std::optional<Loaded> loadfile_r(const std::string& path, LoadOptions options) {
  // Kept so that a successful load can put errno back, whatever the calls in between leave there.
  const int saved = errno;
  UniqueFd fd(::open(path.c_str(), kOpenFlags));
  if (!fd) return std::nullopt;  // errno: the open's
  std::string content;
  // Room for the whole file up front, so that the chunked reads never move it.
  struct stat st {};
  // The size is only a hint for the reservation: reading goes on to end of file even when fstat
  // fails or reports 0.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  try {
    ReadFast::read_all_fast(fd.get(), content);
  } catch (const ReadFast::ReadError& e) {
    // Closed before errno is set, because a close can change errno and the caller must see the
    // read's error.
    fd.reset();
    errno = e.code();
    return std::nullopt;
  }
  fd.reset();
  errno = saved;
  if (options.array_ref) return Loaded(split_lines(content));
  return Loaded(std::move(content));
}

std::optional<Loaded> _load_file(const std::string& path, LoadOptions options) { return loadfile_r(path, options); }

std::optional<std::string> loadfile(const std::string& path, LoadOptions options) {
  auto r = loadfile_r(path, options);
  if (!r) return std::nullopt;
  // With array_ref set the variant holds Lines, so this gives nothing although the load succeeded
  // and errno is unchanged.
  if (auto* s = std::get_if<std::string>(&*r)) return std::move(*s);
  return std::nullopt;
}

std::optional<std::string> loadfile(const std::string& path) { return loadfile(path, LoadOptions{}); }

std::optional<std::string> loadbinfile(const std::string& path) { return loadfile(path, {.binmode = true}); }

std::optional<Lines> loadfileasarrayref(const std::string& path) {
  auto r = loadfile_r(path, {.array_ref = true});
  if (!r) return std::nullopt;
  return std::get<Lines>(std::move(*r));
}

void slurpfile(int out_fd, const std::string& path) {
  auto content = loadfile(path);
  if (!content) return;
  Util::write_all(out_fd, *content);
}

UniqueFd _open_if_exists(const std::string& path) {
  ErrnoGuard restore;
  errno = 0;
  UniqueFd fd(::open(path.c_str(), kOpenFlags));
  if (fd) return fd;
  const int err = errno;
  // Only a missing file yields an invalid descriptor; any other failure, such as EACCES, throws.
  if (err == ENOENT) return fd;
  throw Exception::IO::FileOpenError({{"path", path}, {"error", std::to_string(err)}, {"mode", "<"}});
}

UniqueFd _open(const std::string& path) {
  UniqueFd fd = _open_if_exists(path);
  // The constant stands in for errno, which the guard in _open_if_exists has already restored.
  if (!fd) throw Exception::IO::FileNotFound({{"path", path}, {"error", std::to_string(ENOENT)}});
  return fd;
}

std::optional<std::string> _load_r(Opener opener, const std::string& path, std::optional<off_t> offset,
                                   std::optional<std::size_t> length) {
  UniqueFd fd = opener(path);
  if (!fd) return std::nullopt;
  ErrnoGuard restore;
  errno = 0;

  // Skipping the seek for offset 0 lets descriptors that cannot seek, such as pipes, be read from
  // their start.
  if (offset && *offset != 0 && ::lseek(fd.get(), *offset, SEEK_SET) < 0) {
    const int err = errno;
    throw Exception::IO::FileSeekError({{"path", path},
                                        {"position", std::to_string(*offset)},
                                        {"whence", "SEEK_SET"},
                                        {"error", std::to_string(err)}});
  }

  std::string buffer;
  try {
    if (!length) {
      // A full first chunk suggests that more follows. For a regular file of 1048576 bytes this
      // reads 262144, and the sized read then asks for 1048576 at position 262144 and can take the
      // remaining 786432. Asking for the whole size needs no subtraction and does no harm, since a
      // read stops at end of file.
      if (ReadFast::read_fast(fd.get(), buffer, READ_CHUNK) == READ_CHUNK) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
          const auto size = static_cast<std::size_t>(st.st_size);
          // Room for the sized read and the final one: neither moves it.
          buffer.reserve(buffer.size() + size + READ_CHUNK);
          ReadFast::read_fast(fd.get(), buffer, size, buffer.size());
        }
        errno = 0;  // a failed fstat only skips the sized read
      }
      // Runs after a short first read too, because a short read does not prove end of file; it
      // appends to what is already there.
      ReadFast::read_all_fast(fd.get(), buffer);
    } else {
      // One read may return less than asked, so each round requests the remainder: with length 10
      // and 6 bytes received, the next asks for 4. A length of 0 reads nothing and returns an
      // empty string.
      while (buffer.size() < *length) {
        if (ReadFast::read_fast(fd.get(), buffer, *length - buffer.size(), buffer.size()) == 0) break;
      }
    }
  } catch (const ReadFast::ReadError& e) {
    throw Exception::IO::FileReadError({{"path", path}, {"error", std::to_string(e.code())}});
  }

  // The content is complete by now, so a failed close is logged rather than thrown.
  if (fd.close() != 0) Debug::log_warn(Util::syserr("close", path, errno));
  return buffer;
}

std::string load(const std::string& path, std::optional<off_t> offset, std::optional<std::size_t> length) {
  return *_load_r(&_open, path, offset, length);  // _open never gives nothing
}

std::string load_r(const std::string& path, std::optional<off_t> offset, std::optional<std::size_t> length) {
  return load(path, offset, length);
}

std::optional<std::string> load_if_exists(const std::string& path, std::optional<off_t> offset,
                                          std::optional<std::size_t> length) {
  return _load_r(&_open_if_exists, path, offset, length);
}

std::optional<std::string> load_r_if_exists(const std::string& path, std::optional<off_t> offset,
                                            std::optional<std::size_t> length) {
  return load_if_exists(path, offset, length);
}

}  // namespace Ostrel::LoadFile
