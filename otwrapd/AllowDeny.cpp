/*
 * Decides whether a user may use cron, from an allow file and a deny file that list one name per
 * line. The allow file, when it exists, settles the answer alone; the deny file is read only when
 * the allow file is absent, and with neither file everyone is allowed. A file that exists but
 * cannot be read refuses the user. Both files and in-memory text go through the same line matcher.
 */
#include "otwrapd/AllowDeny.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "Ostrel/Util/UniqueFd.hpp"

namespace otwrapd {
namespace {

// Streams the file line by line, keeping at most one name's length of the
// current line, so a huge file costs no memory.
class LineMatcher {
 public:
  explicit LineMatcher(std::string_view user) : user_(user) {}
  void feed(std::string_view chunk) {
    for (char c : chunk) {
      // Keeps one byte more than the name: for user bob, "bob\n" fits whole, while "bobby\n" stops
      // at "bobb" and is marked long, so it cannot match.
      if (line_.size() <= user_.size())
        line_ += c;
      else
        long_line_ = true;
      if (c == '\n') end_line();
    }
  }
  bool finish() {
    if (!line_.empty()) end_line();
    return found_;
  }

 private:
  void end_line() {
    if (!long_line_ && !line_.empty() && std::string_view(line_).substr(0, line_.size() - 1) == user_) found_ = true;
    line_.clear();
    long_line_ = false;
  }
  std::string_view user_;
  std::string line_;
  bool long_line_ = false;
  bool found_ = false;
};

enum class FileAnswer { Absent, Unreadable, Listed, NotListed };

FileAnswer look_up(const std::string& path, std::string_view user) {
  // O_NONBLOCK: a FIFO put there must not hang the request.
  Ostrel::Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Only a missing file counts as absent; any other failure, such as denied permission, must not
  // fall through to the more lenient next step.
  if (!fd) return errno == ENOENT ? FileAnswer::Absent : FileAnswer::Unreadable;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileAnswer::Unreadable;
  LineMatcher m(user);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileAnswer::Unreadable;
    if (n == 0) break;
    m.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return m.finish() ? FileAnswer::Listed : FileAnswer::NotListed;
}

}  // namespace

bool listed(std::string_view text, std::string_view user) {
  LineMatcher m(user);
  m.feed(text);
  return m.finish();
}

bool cron_allowed(std::string_view user, const AccessFiles& files) {
  switch (look_up(files.allow, user)) {
    case FileAnswer::Listed: return true;
    case FileAnswer::NotListed:
    case FileAnswer::Unreadable: return false;
    case FileAnswer::Absent: break;
  }
  switch (look_up(files.deny, user)) {
    case FileAnswer::Listed:
    case FileAnswer::Unreadable: return false;
    case FileAnswer::NotListed:
    case FileAnswer::Absent: return true;
  }
  // Reached only by a value outside the enumeration, and refuses.
  return false;
}

}  // namespace otwrapd
