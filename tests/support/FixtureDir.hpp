// A private directory under /tmp for one test's fixture files, removed with
// everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace Ostrel::Test {

class FixtureDir {
 public:
  FixtureDir();
  ~FixtureDir();
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file (relative names are taken under the directory) with mode.
  std::string write(std::string_view name, std::string_view content, unsigned mode = 0644) const;
  std::string symlink(std::string_view name, std::string_view target) const;
  std::string mkdir(std::string_view name, unsigned mode = 0755) const;

 private:
  std::string path_;
};

// Removes a tree, not following symbolic links; silent about failures.
void remove_tree(const std::string& path);

// The whole file, or throws.
std::string read_file(const std::string& path);

// The names in a directory, sorted, one a line; empty when unreadable.
std::string listing(const std::string& dir);

}  // namespace Ostrel::Test
