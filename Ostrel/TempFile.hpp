// Private temporary files and directories that are removed again: each
// object records what it created in a list kept per process id, and removes
// it (last created first) at cleanup() or destruction.
//
// A name is <dir>/<pid>.<CALLER>__<prefix>.<random>.<suffix>: the entry is
// created exclusively by Ostrel::Rand::get_tmp_file_by_name as
// "...<prefix>.<suffix>.<random>" and then renamed (never over an existing
// name) so that the suffix comes last. After a fork, a process removes only
// what it recorded itself, so a child never deletes its parent's files.
//
// Texts of this component that others may rely on: the name separator "."
// (Ostrel::Rand::NAME_SEPARATOR), the caller-tag separator "__", the
// sentinel path "/dev/null" (never created, never removed), cleanup only
// removes recorded entries that contain a "/".
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): TempFile::dir, TempFile::file_in_dir,
// TempFile::file_readwrite, TempFile::file_readwrite_value,
// TempFile::file_value, TempFile::filename_only, TempFile::needunlink,
// get_safe_tmp_file_or_dir, get_safe_tmpdir, get_safe_tmpfile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Rand.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel {
// Process-wide home directory for get_safe_tmp_file_or_dir; when unset,
// the effective user's home directory from Ostrel::PwCache is used.
inline std::optional<std::string> homedir;
}  // namespace Ostrel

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

inline constexpr int TYPE_FILE = Ostrel::Rand::TYPE_FILE;
inline constexpr int TYPE_DIR = Ostrel::Rand::TYPE_DIR;
inline constexpr int DO_OPEN = Ostrel::Rand::DO_OPEN;

inline constexpr char NAME_SEPARATOR = Ostrel::Rand::NAME_SEPARATOR;
inline constexpr std::string_view CALLER_TAG_SEPARATOR = "__";
inline constexpr std::size_t CALLER_TAG_MAX = 40;
inline constexpr std::string_view SENTINEL_PATH = "/dev/null";
// Removal lists are stored under this text followed by the process id.
inline constexpr std::string_view REMOVAL_LIST_FIELD = "_to_unlink_";
// Template tail (after the home directory) and suffix of get_safe_tmp*.
inline constexpr std::string_view SAFE_TMP_TAIL = "/tmp/ostrel_safe_temp";
inline constexpr std::string_view SAFE_TMP_SUFFIX = ".tmp";

using Options = std::map<std::string, std::string, std::less<>>;

struct Created {
  std::string path;
  Ostrel::Util::UniqueFd fd;  // write-only; not valid for a directory
};

class TempFile {
 public:
  // "new": invalid options are warned about and the object gets defaults.
  explicit TempFile(const Options& options = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Validates and stores options (merged into earlier ones) and sets the
  // debug level from "debug"; false, storing nothing, if any key is
  // unknown (each unknown key gets its own warning).
  bool set_opts(const Options& options);
  // The call option when it is true (non-empty, not "0"), else the
  // object's option of that name (possibly absent).
  std::optional<std::string> _get_opt(std::string_view name, const Options& call_options = {}) const;

  // Creates a unique file 0600 (exactly). Nothing when the prefix option is
  // invalid; throws Ostrel::Exception::IO::TempCreateError when no name
  // could be created.
  std::optional<Created> file(const Options& call_options = {});
  // The path alone; the handle is closed.
  std::optional<std::string> file_value(const Options& call_options = {});
  // A unique directory 0700 (exactly).
  std::optional<std::string> dir(const Options& call_options = {});
  // A new directory, and a file in it; both recorded, directory first.
  std::optional<Created> file_in_dir(const Options& call_options = {});
  // A file reopened for reading and writing (O_RDWR|O_EXCL through
  // Ostrel::Fcntl::or_flags, plus O_CLOEXEC|O_NOFOLLOW); a failed reopen is
  // fatal (std::runtime_error through log_die).
  std::optional<Created> file_readwrite(const Options& call_options = {});
  // The path-only form is refused: a warning, and nothing is created.
  std::optional<std::string> file_readwrite_value(const Options& call_options = {});
  // Always fatal (std::runtime_error through log_die); creates nothing.
  [[noreturn]] void filename_only();

  void needunlink(std::string path);
  // Removes what this process recorded, last first; a second call does
  // nothing. An entry that is now a symbolic link is removed as a link. Throws std::runtime_error if the working directory is a
  // recorded directory and cannot be left.
  void cleanup();

 private:
  std::optional<Created> _dir_or_file(int type, const Options& call_options);
  std::vector<std::string>& current_list();

  Options opts_;
  std::map<std::string, std::vector<std::string>> removal_lists_;
};

// An entry in the home temporary directory (created 0755 less the umask
// when missing), not recorded for removal. Nothing, after a warning, when
// that directory cannot be made.
std::optional<Created> get_safe_tmpfile(int open_mode = DO_OPEN);
std::optional<Created> get_safe_tmpdir(int open_mode = DO_OPEN);
std::optional<Created> get_safe_tmp_file_or_dir(int type, int open_mode = DO_OPEN);

// The program's name as started, non-word characters replaced by "_",
// upper-cased; computed once per process.
const std::string& _callername();
std::string _callername_of(std::string_view program_name);
// Test seam: replaces the process's caller tag (nothing: compute again).
void _set_callername(std::optional<std::string> tag);

// "<a>.<suffix>.<random>" becomes "<a>.<random>.<suffix>", renamed on disk
// when the old name exists (never over an existing name). A name of
// another shape is returned unchanged after a message on standard error.
std::optional<std::string> _make_suffix_rightmost(std::optional<std::string> name, std::string_view suffix);

}  // namespace Ostrel::TempFile
