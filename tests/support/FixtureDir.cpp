/*
 * Gives tests a throwaway directory with helpers to fill it, and free functions to read, list and
 * delete files. The directory lives exactly as long as its FixtureDir object. Creation and reading
 * problems throw with the call and path, while deletion ignores errors because it runs in the
 * destructor.
 */
#include "tests/support/FixtureDir.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueDir.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel::Test {
namespace {

// An absolute name is used as it stands, so such a file lies outside the directory unless the name
// points into it, and the destructor then leaves it alone.
std::string under(const std::string& dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  return dir + "/" + std::string(name);
}

int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // Returning 0 even after a failed removal keeps nftw walking; a nonzero value would stop it and
  // leave the rest behind.
  return 0;
}

}  // namespace

FixtureDir::FixtureDir() {
  // Must be a writable array: mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/ostrel-test-XXXXXX";
  if (!::mkdtemp(tmpl)) Util::throw_syserr("mkdtemp", tmpl, errno);
  path_ = tmpl;
}

FixtureDir::~FixtureDir() { remove_tree(path_); }

std::string FixtureDir::write(std::string_view name, std::string_view content, unsigned mode) const {
  std::string path = under(path_, name);
  Util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) Util::throw_syserr("open", path, errno);
  if (!Util::write_all(fd.get(), content)) Util::throw_syserr("write", path, errno);
  // Sets the exact mode, whatever the umask took away at open.
  if (::fchmod(fd.get(), mode) != 0) Util::throw_syserr("fchmod", path, errno);
  return path;
}

std::string FixtureDir::symlink(std::string_view name, std::string_view target) const {
  std::string path = under(path_, name);
  if (::symlink(std::string(target).c_str(), path.c_str()) != 0) Util::throw_syserr("symlink", path, errno);
  return path;
}

std::string FixtureDir::mkdir(std::string_view name, unsigned mode) const {
  std::string path = under(path_, name);
  // An existing directory is accepted and keeps its old mode.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Util::throw_syserr("mkdir", path, errno);
  return path;
}

// FTW_DEPTH visits contents before their directory, which must be empty to be removed. FTW_PHYS
// does not follow symbolic links, so a link is deleted and its target stays.
void remove_tree(const std::string& path) {
  if (path.empty()) return;
  ::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
  Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) Util::throw_syserr("open", path, errno);
  std::string text;
  // The error arrives as the return value, so that is what gets thrown rather than errno.
  if (const int err = Util::read_all(fd.get(), text); err != 0) Util::throw_syserr("read", path, err);
  return text;
}

std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  if (Util::UniqueDir d(::opendir(dir.c_str())); d) {
    while (struct dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  // readdir promises no order, so sorting makes the text comparable: files b and a give "a\nb\n".
  // A directory that cannot be opened gives the empty string, like an empty one.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

}  // namespace Ostrel::Test
