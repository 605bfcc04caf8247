// Compile-time proof that the table matches this system's headers.
#include "Ostrel/Fcntl/Constants.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel::Fcntl::Constants {

namespace {

// An empty optional never equals a number, so a name missing from the table fails the check just
// as a wrong value does.
constexpr bool is(std::string_view name, long value) { return lookup(name) == value; }

// lookup returns the first match, so a second entry of the same name could never be reached. An
// empty name would mean the array's declared size exceeds the entries written, since the remainder
// is filled with empty ones.
constexpr bool names_unique_and_set() {
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    if (TABLE[i].name.empty()) return false;
    for (std::size_t j = i + 1; j < TABLE.size(); ++j)
      if (TABLE[i].name == TABLE[j].name) return false;
  }
  return true;
}

static_assert(names_unique_and_set());
// Some of these numbers differ between architectures, so a build for one where they do stops here.
static_assert(is("O_RDONLY", O_RDONLY) && is("O_WRONLY", O_WRONLY) && is("O_RDWR", O_RDWR) &&
              is("O_ACCMODE", O_ACCMODE) && is("O_CREAT", O_CREAT) && is("O_EXCL", O_EXCL) && is("O_TRUNC", O_TRUNC) &&
              is("O_APPEND", O_APPEND) && is("O_NONBLOCK", O_NONBLOCK) && is("O_DIRECTORY", O_DIRECTORY) &&
              is("O_NOFOLLOW", O_NOFOLLOW) && is("O_CLOEXEC", O_CLOEXEC));
// Only names must be unique: F_GETFD and FD_CLOEXEC are both 1.
static_assert(is("F_GETFD", F_GETFD) && is("F_SETFD", F_SETFD) && is("F_GETFL", F_GETFL) && is("F_SETFL", F_SETFL) &&
              is("FD_CLOEXEC", FD_CLOEXEC));
static_assert(is("LOCK_SH", LOCK_SH) && is("LOCK_EX", LOCK_EX) && is("LOCK_NB", LOCK_NB) && is("LOCK_UN", LOCK_UN));
static_assert(is("SEEK_SET", SEEK_SET) && is("SEEK_CUR", SEEK_CUR) && is("SEEK_END", SEEK_END));
static_assert(is("S_IFMT", S_IFMT) && is("S_IFSOCK", S_IFSOCK) && is("S_IFLNK", S_IFLNK) && is("S_IFREG", S_IFREG) &&
              is("S_IFBLK", S_IFBLK) && is("S_IFDIR", S_IFDIR) && is("S_IFCHR", S_IFCHR) && is("S_IFIFO", S_IFIFO) &&
              is("S_ISUID", S_ISUID) && is("S_ISGID", S_ISGID) && is("S_IWOTH", S_IWOTH));
// Shows that an unknown name gives nothing rather than 0, which is a real value here.
static_assert(!lookup("O_NOSUCH"));

}  // namespace

}  // namespace Ostrel::Fcntl::Constants
