#include "otwrapd/AllowDeny.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "otwrapd/Log.hpp"

namespace otwrapd {
namespace {

using Ostrel::Util::syserr;

// The program's fgets(line, 1000, file): at most 999 bytes a piece.
constexpr std::size_t kPiece = 999;

// Streams the file piece by piece, as the program's buffer cuts it, so a
// huge file costs one piece of memory.
class PieceMatcher {
 public:
  explicit PieceMatcher(std::string_view user) : user_(user) { piece_.reserve(kPiece); }
  void feed(std::string_view chunk) {
    for (char c : chunk) {
      piece_ += c;
      if (c == '\n' || piece_.size() == kPiece) end_piece();
    }
  }
  // At the end of the file: its last piece counts too.
  bool finish() {
    if (!piece_.empty()) end_piece();
    return found_;
  }
  // After a failed read: fgets returns nothing for the piece it was in.
  bool found() const { return found_; }

 private:
  void end_piece() {
    // The program sees a C string: up to the first NUL, then one byte cut.
    std::string_view s(piece_);
    s = s.substr(0, s.find('\0'));
    if (!s.empty()) s.remove_suffix(1);
    if (s == user_) found_ = true;
    piece_.clear();
  }
  std::string_view user_;
  std::string piece_;
  bool found_ = false;
};

// cronie's fgets(line, 131072, file) and its checks on each piece.
constexpr std::size_t kCroniePiece = 131071;

// Streams the file as cronie reads it; keeps of each piece only what the
// comparison needs.
class CronieMatcher {
 public:
  explicit CronieMatcher(std::string_view user) : user_(user) {}
  void feed(std::string_view chunk) {
    for (char c : chunk) {
      if (done_) return;
      if (size_ == 0) leading_nul_ = c == '\0';
      ++size_;
      if (!nul_seen_) {
        if (c == '\0') {
          nul_seen_ = true;
        } else {
          if (text_.size() <= user_.size() + 1) text_ += c;
          ++text_size_;
          last_ = c;
        }
      }
      if (c == '\n' || size_ == kCroniePiece) end_piece();
    }
  }
  bool finish() {
    if (size_ > 0) end_piece();
    return found_;
  }
  bool found() const { return found_; }

 private:
  void end_piece() {
    if (!leading_nul_) {
      // Up to the first NUL, the piece must end in its line feed.
      if (last_ != '\n') {
        done_ = true;
      } else if (text_size_ == user_.size() + 1 && std::string_view(text_).substr(0, user_.size()) == user_) {
        found_ = done_ = true;
      }
    }
    size_ = text_size_ = 0;
    text_.clear();
    nul_seen_ = leading_nul_ = false;
    last_ = '\0';
  }
  std::string_view user_;
  std::string text_{};
  std::size_t size_ = 0, text_size_ = 0;
  bool nul_seen_ = false, leading_nul_ = false, found_ = false, done_ = false;
  char last_ = '\0';
};

template <class Matcher>
bool matches(std::string_view text, std::string_view user) {
  Matcher m(user);
  m.feed(text);
  return m.finish();
}

enum class FileAnswer { Absent, Unopenable, Listed, NotListed };

struct Looked {
  FileAnswer answer;
  bool regular = true;
  bool fifo = false;
};

template <class Matcher>
Looked look_up(const std::string& path, std::string_view user) {
  // O_NONBLOCK: a FIFO put there must not hang the request.
  Ostrel::Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {errno == ENOENT ? FileAnswer::Absent : FileAnswer::Unopenable};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {FileAnswer::Unopenable};
  if (S_ISFIFO(st.st_mode)) return {FileAnswer::Unopenable, false, true};
  const bool regular = S_ISREG(st.st_mode);
  Matcher m(user);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read ends the program's reading too (a directory: at once).
    if (n < 0) return {m.found() ? FileAnswer::Listed : FileAnswer::NotListed, regular};
    if (n == 0) break;
    m.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return {m.finish() ? FileAnswer::Listed : FileAnswer::NotListed, regular};
}

// The rule of the header on the two answers. The earlier form still takes
// a file that is not a regular one (a directory) as unreadable.
bool decide(const AccessFiles& files, std::string_view user, bool non_regular_denies) {
  auto answer = [&](const std::string& path) {
    const Looked l = look_up<PieceMatcher>(path, user);
    return non_regular_denies && !l.regular ? FileAnswer::Unopenable : l.answer;
  };
  switch (answer(files.allow)) {
    case FileAnswer::Listed: return true;
    case FileAnswer::NotListed:
    case FileAnswer::Unopenable: return false;
    case FileAnswer::Absent: break;
  }
  switch (answer(files.deny)) {
    case FileAnswer::Listed:
    case FileAnswer::Unopenable: return false;
    case FileAnswer::NotListed:
    case FileAnswer::Absent: return true;
  }
  return false;
}

// cronie's rule (the header): a file that cannot be opened is passed over,
// and neither file denies.
bool decide_cronie(const AccessFiles& files, std::string_view user) {
  const Looked allow = look_up<CronieMatcher>(files.allow, user);
  if (allow.fifo) return false;
  if (allow.answer == FileAnswer::Listed || allow.answer == FileAnswer::NotListed)
    return allow.answer == FileAnswer::Listed;
  const Looked deny = look_up<CronieMatcher>(files.deny, user);
  return !deny.fifo && deny.answer == FileAnswer::NotListed;
}

// The current file-system ids: an id the kernel cannot take (-1) changes
// nothing and returns the current one.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// Reads done as the program would do them for the caller. Only the
// file-system ids change (and the groups, which the permission checks use
// with them), for the two opens and reads, in this thread: no process to
// fork and reap for every request, none the caller could signal or stop,
// and the daemon's real and effective ids stay root's throughout.
// setfsuid and setfsgid report no error, so each switch is checked by
// reading the id back. What cannot be switched throws, with everything
// already switched given back; what cannot be given back ends the process,
// which must not go on as root with the caller's file-system identity.
class FsIdentity {
 public:
  FsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
      : saved_uid_(current_fsuid()), saved_gid_(current_fsgid()) {
    const int n = ::getgroups(0, nullptr);
    if (n < 0) throw std::runtime_error(syserr("getgroups", "", errno));
    saved_groups_.resize(static_cast<std::size_t>(n));
    if (n > 0 && ::getgroups(n, saved_groups_.data()) != n) throw std::runtime_error(syserr("getgroups", "", errno));
    if (::setgroups(groups.size(), groups.data()) != 0) throw std::runtime_error(syserr("setgroups", "", errno));
    groups_set_ = true;
    (void)::setfsgid(gid);
    if (current_fsgid() != gid) fail_switch("setfsgid", gid);
    gid_set_ = true;
    (void)::setfsuid(uid);
    if (current_fsuid() != uid) fail_switch("setfsuid", uid);
  }
  ~FsIdentity() { restore(); }
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;

 private:
  [[noreturn]] void fail_switch(const char* call, unsigned id) {
    restore();
    throw std::runtime_error(std::string(call) + "(" + std::to_string(id) + ") did not take");
  }
  void restore() noexcept {
    (void)::setfsuid(saved_uid_);
    if (current_fsuid() != saved_uid_) give_up("setfsuid(" + std::to_string(saved_uid_) + ") did not take");
    if (gid_set_) {
      (void)::setfsgid(saved_gid_);
      if (current_fsgid() != saved_gid_) give_up("setfsgid(" + std::to_string(saved_gid_) + ") did not take");
    }
    if (groups_set_ && ::setgroups(saved_groups_.size(), saved_groups_.data()) != 0)
      give_up(syserr("setgroups", "", errno));
    gid_set_ = groups_set_ = false;
  }
  [[noreturn]] static void give_up(const std::string& what) noexcept {
    log(Priority::Error,
        "cron.allow/cron.deny: giving back root's file-system identity: " + what + "; ending the process");
    std::abort();
  }
  uid_t saved_uid_;
  gid_t saved_gid_;
  std::vector<gid_t> saved_groups_{};
  bool groups_set_ = false;
  bool gid_set_ = false;
};

}  // namespace

bool listed(std::string_view text, std::string_view user, CrontabKind kind) {
  return kind == CrontabKind::Cronie ? matches<CronieMatcher>(text, user) : matches<PieceMatcher>(text, user);
}

bool cron_allowed(CrontabKind kind, const Account& caller, const std::vector<gid_t>& groups, ProgramIds ids,
                  const AccessFiles& files) {
  if (caller.uid == 0) return true;
  FsIdentity as_program(ids.uid, ids.gid, groups);
  return kind == CrontabKind::Cronie ? decide_cronie(files, caller.name) : decide(files, caller.name, false);
}

ProgramIds program_ids(const std::string& program, const Account& caller) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) Ostrel::Util::throw_syserr("stat", program, errno);
  ProgramIds ids{caller.uid, caller.gid};
  const bool setuid = (st.st_mode & S_ISUID) && (st.st_mode & S_IXUSR);
  const bool setgid = (st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP);
  if (!setuid && !setgid) return ids;
  struct statvfs vfs;
  if (::statvfs(program.c_str(), &vfs) != 0) Ostrel::Util::throw_syserr("statvfs", program, errno);
  if (vfs.f_flag & ST_NOSUID) return ids;
  if (setuid) ids.uid = st.st_uid;
  if (setgid) ids.gid = st.st_gid;
  return ids;
}

gid_t program_gid(const std::string& program, const Account& caller) { return program_ids(program, caller).gid; }

bool cron_allowed(std::string_view user, const AccessFiles& files) { return decide(files, user, true); }

}  // namespace otwrapd
