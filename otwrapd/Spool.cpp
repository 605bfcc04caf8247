/*
 * Reads a user's crontab out of the spool directory and clears temporary files from it.
 * current_text chains the steps: open_crontab yields a checked descriptor, read_bounded takes its
 * bytes up to a limit, and skip_header drops leading comment lines. An empty optional is an
 * ordinary result, no crontab or too much text depending on the function, while system errors on
 * this path are thrown. remove_leftovers stands apart and is best effort: it walks the directory
 * through each_temporary and passes over whatever it cannot stat or unlink.
 */
#include "otwrapd/Spool.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "Ostrel/Util/SysError.hpp"

namespace otwrapd {

using Ostrel::Util::UniqueFd;

std::string_view skip_header(std::string_view text, int header_lines) {
  std::size_t at = 0;
  // With header_lines 3 and the text "# a\n0 5 * * * x\n", the first line moves at to 4, where '0'
  // ends the loop, so only "# a" is dropped. The result points into text, which must outlive it.
  for (int i = 0; i < header_lines && at < text.size() && text[at] == '#'; ++i) {
    const std::size_t nl = text.find('\n', at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return text.substr(at);
}

std::optional<UniqueFd> open_crontab(const std::string& spool_dir, std::string_view user, uid_t uid) {
  UniqueFd dir(::open(spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) Ostrel::Util::throw_syserr("open", spool_dir, errno);
  const std::string name(user);
  // O_NONBLOCK keeps a FIFO under this name from holding up the open until a writer comes.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) return std::nullopt;
    Ostrel::Util::throw_syserr("open", spool_dir + "/" + name, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) Ostrel::Util::throw_syserr("fstat", spool_dir + "/" + name, errno);
  // Judged on the open descriptor, so the file checked here is the one read later, even if the
  // name is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_nlink != 1) return std::nullopt;
  return fd;
}

std::optional<std::string> read_bounded(int fd, std::size_t limit) {
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Ostrel::Util::throw_syserr("read", "", errno);
    if (n == 0) return text;
    // Exactly limit bytes pass: with limit 10 and 8 held, 2 more are appended but 3 give nothing.
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::optional<std::string> current_text(const std::string& spool_dir, std::string_view user, uid_t uid,
                                        std::size_t limit, int header_lines) {
  std::optional<UniqueFd> fd = open_crontab(spool_dir, user, uid);
  if (!fd) return std::nullopt;
  std::optional<std::string> file = read_bounded(fd->get(), limit);
  if (!file)
    throw std::runtime_error("the crontab file of " + std::string(user) + " is larger than " + std::to_string(limit) +
                             " bytes");
  return std::string(skip_header(*file, header_lines));
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Calls each(dirfd, name, stat) for the regular files with the prefix.
template <class Each>
void each_temporary(const std::string& spool_dir, std::string_view prefix, Each each) {
  UniqueFd dirfd(::open(spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened means nothing to remove: remove_leftovers returns 0 where
  // open_crontab would throw.
  if (!dirfd) return;
  const int fd = dirfd.get();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) return;
  (void)dirfd.release();  // the DIR owns it now
  while (const dirent* e = ::readdir(dir.get())) {
    if (!std::string_view(e->d_name).starts_with(prefix)) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    each(fd, e->d_name, st);
  }
}

}  // namespace

std::size_t remove_leftovers(const std::string& spool_dir, const KindRules& kind, uid_t uid, gid_t gid,
                             const struct timespec& since) {
  // Equal seconds are settled by nanoseconds: with since at 100 s 500 ns, a file of 100 s 500 ns
  // counts and one of 100 s 499 ns does not.
  const auto written_since = [&](const struct stat& st) {
    return st.st_mtim.tv_sec > since.tv_sec ||
           (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec);
  };
  std::size_t removed = 0;
  each_temporary(spool_dir, kind.leftover_prefix, [&](int fd, const char* name, const struct stat& st) {
    const bool mine =
        st.st_uid == uid || (kind.temporaries_start_as_root && st.st_uid == 0 && st.st_gid == gid && written_since(st));
    if (mine && ::unlinkat(fd, name, 0) == 0) ++removed;
  });
  return removed;
}

}  // namespace otwrapd
