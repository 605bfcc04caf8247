// Private temporary files and directories that are removed again: each
// object records what it created in a list kept per process id, and removes
// it (last created first) at cleanup() or destruction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::TempFile {

inline constexpr std::string_view DEFAULT_PATH = "/var/tmp";
inline constexpr std::string_view DEFAULT_SUFFIX = "tmp";
// Appended to a home directory: the home temporary directory.
inline constexpr std::string_view HOME_TMP_TAIL = "/tmp";
// Option names accepted by the object.
inline constexpr std::string_view OPT_PATH = "path";
inline constexpr std::string_view OPT_PREFIX = "prefix";
inline constexpr std::string_view OPT_SUFFIX = "suffix";
inline constexpr std::string_view OPT_MKPATH = "mkpath";
inline constexpr std::string_view OPT_DEBUG = "debug";

using Options = std::map<std::string, std::string, std::less<>>;

struct Created {
  std::string path;
  Ostrel::Util::UniqueFd fd;  // write-only; not valid for a directory
};

class TempFile {
 public:
  explicit TempFile(const Options& options = {});  // "new"
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a unique file 0600 (exactly). Nothing when the prefix option is
  // invalid; throws Ostrel::Exception::IO::TempCreateError when no name
  // could be created.
  std::optional<Created> file(const Options& call_options = {});
  std::optional<std::string> dir(const Options& call_options = {});
  void needunlink(std::string path);
  void cleanup();

 private:
  struct State;
  State* state_;
};

}  // namespace Ostrel::TempFile
