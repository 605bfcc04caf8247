// File-type questions asked of a path, with and without following symbolic
// links. Each is one stat(2) or lstat(2); a path that cannot be examined is
// none of these.
#pragma once

#include <sys/stat.h>

#include <string>

namespace Ostrel::Util {

inline bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
inline bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
// Following symbolic links.
inline bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// The entry itself, not what a link points to.
inline bool is_real_dir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline bool is_symlink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace Ostrel::Util
