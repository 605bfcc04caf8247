#include "Ostrel/SafeDir/RM.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Util/Stat.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueDir.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::SafeDir::RM {

namespace {

using Ostrel::Util::is_dir;
using Ostrel::Util::UniqueFd;


// Empties the directory open as dirfd (which this takes over), depth first.
// Subdirectories are opened with O_NOFOLLOW relative to their parent, so a
// symbolic link (or an entry swapped for one) is only ever unlinked.
void empty_tree(UniqueFd dirfd, const std::string& shown) {
  Ostrel::Util::UniqueDir dir(::fdopendir(dirfd.get()));
  if (!dir) {
    Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("fdopendir", shown, errno));
    return;
  }
  int fd = dirfd.release();
  while (struct dirent* e = (errno = 0, ::readdir(dir.get()))) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = shown + "/" + std::string(name);
    if (::unlinkat(fd, e->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("unlink", child, errno));
      continue;
    }
    int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("open", child, errno));
      continue;
    }
    empty_tree(UniqueFd(sub), child);
    if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0)
      Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("rmdir", child, errno));
  }
}

// The whole tree at path: a symbolic link is removed as a link.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0)
      Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("unlink", path, errno));
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("open", path, errno));
    return;
  }
  empty_tree(UniqueFd(fd), path);
  if (::rmdir(path.c_str()) != 0) Ostrel::Debug::log_warn("safermdir: " + Ostrel::Util::syserr("rmdir", path, errno));
}

}  // namespace

bool safermdir(std::string_view path_in) {
  std::string path(path_in);
  if (!is_dir(path)) return false;
  if (::rmdir(path.c_str()) == 0) return true;

  // The common case, a directory of plain files, without the walk.
  if (Ostrel::Util::UniqueDir dir(::opendir(path.c_str())); dir) {
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (::unlink((path + "/" + std::string(name)).c_str()) != 0) break;
    }
  }
  if (::rmdir(path.c_str()) == 0) return true;

  remove_tree(path);
  return !is_dir(path);
}

}  // namespace Ostrel::SafeDir::RM
