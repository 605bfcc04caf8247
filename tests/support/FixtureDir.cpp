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

#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::Test {
namespace {

std::string under(const std::string& dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  return dir + "/" + std::string(name);
}

int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

FixtureDir::FixtureDir() {
  char tmpl[] = "/tmp/ostrel-test-XXXXXX";
  if (!::mkdtemp(tmpl)) Util::throw_syserr("mkdtemp", tmpl, errno);
  path_ = tmpl;
}

FixtureDir::~FixtureDir() { remove_tree(path_); }

std::string FixtureDir::write(std::string_view name, std::string_view content, unsigned mode) const {
  std::string path = under(path_, name);
  Util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) Util::throw_syserr("open", path, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) Util::throw_syserr("write", path, errno);
    off += static_cast<size_t>(n);
  }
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
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Util::throw_syserr("mkdir", path, errno);
  return path;
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  ::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
  Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) Util::throw_syserr("open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Util::throw_syserr("read", path, errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

}  // namespace Ostrel::Test
