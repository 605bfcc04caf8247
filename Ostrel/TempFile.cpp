/*
 * Makes temporary files and directories, records their paths in a removal list and deletes them
 * when the object is destroyed. Stored options are merged with those of a call; _dir_or_file
 * builds a stem from them, has Rand create the entry, moves the suffix to the end of the name and
 * records the result. The lists are keyed by process id, so a forked child that destroys its copy
 * of the object leaves the parent's entries alone. The caller tag is shared by the whole process.
 * The free functions at the end need no object and record nothing, so removal is up to their
 * caller.
 */
#include "Ostrel/TempFile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Destruct.hpp"
#include "Ostrel/Fcntl.hpp"
#include "Ostrel/PwCache.hpp"
#include "Ostrel/SafeDir/MK.hpp"
#include "Ostrel/SafeDir/RM.hpp"
#include "Ostrel/Util/Stat.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"


namespace Ostrel::TempFile {

namespace {

using Ostrel::Util::errtext;

constexpr std::string_view KIND_DIRECTORY = "directory";
constexpr std::string_view KIND_FILE = "file";
constexpr std::string_view WORD_REMOVED = "-";
constexpr std::string_view WORD_KEPT = "still";
// Every recorded path holds one of these; anything else is not removed.
constexpr std::string_view CLEANUP_CHARS = "/";
constexpr std::string_view FILENAME_ONLY_1 =
    "filename_only() is refused: a name given out without an open handle may be taken over by";
constexpr std::string_view FILENAME_ONLY_2 =
    " another process before use; call file() and keep the handle that it returns instead.";

void _info(std::string_view m) { Ostrel::Debug::log_info(m); }
void _warn(std::string_view m) { Ostrel::Debug::log_warn(m); }
[[noreturn]] void _die(std::string_view m) { Ostrel::Debug::log_die(m); }
void _debug(std::string_view m) {
  if (Ostrel::Debug::debug_level() != 0) Ostrel::Debug::log_debug(m);
}

// Unset, empty and "0" count as false; other texts, "00" and "no" included, count as true.
bool truthy(const std::optional<std::string>& v) { return v && !v->empty() && *v != "0"; }

// Unset means not worked out yet, whereas an empty tag is a set value that leaves the tag out of
// names.
std::optional<std::string>& caller_tag() {
  static std::optional<std::string> tag;
  return tag;
}

bool is_word(unsigned char c) { return std::isalnum(c) || c == '_'; }

// The range test comes first because isalnum may accept bytes from 0x80 up in some locales.
bool prefix_char_ok(unsigned char c) { return c < 0x80 && (is_word(c) || c == '-' || c == '.'); }

// Cleanup does not follow links (is_real_dir, lexists): a recorded entry
// that has become a symbolic link is removed as a link, and the tree it
// points to is left alone.
using Util::is_dir;
using Util::is_real_dir;
using Util::lexists;

std::optional<std::string> real_path(const char* p) {
  char buf[PATH_MAX];
  if (!::realpath(p, buf)) return std::nullopt;
  return std::string(buf);
}

// Writes the whole text to standard error, with no logger involved.
void write_stderr(std::string_view text) { Ostrel::Util::write_all(STDERR_FILENO, text); }

}  // namespace

// Gives one character per byte: "/bin/my-x" becomes "_BIN_MY_X", so no slash can reach a file name
// through the tag, and a two-byte UTF-8 letter becomes two underscores.
std::string _callername_of(std::string_view program_name) {
  std::string tag;
  tag.reserve(program_name.size());
  for (unsigned char c : program_name) tag += (c < 0x80 && is_word(c)) ? static_cast<char>(std::toupper(c)) : '_';
  return tag;
}

const std::string& _callername() {
  auto& tag = caller_tag();
  if (!tag) tag = _callername_of(program_invocation_name ? program_invocation_name : "");
  return *tag;
}

// Passing nothing makes the next _callername() work the tag out again. A reference obtained from
// _callername() earlier must not be relied on after this call.
void _set_callername(std::optional<std::string> tag) { caller_tag() = std::move(tag); }

// Returns the name that is valid afterwards: the new one, or the old one when it does not match or
// cannot be renamed.
std::optional<std::string> _make_suffix_rightmost(std::optional<std::string> name, std::string_view suffix) {
  if (!name) return name;
  // The name was made as <a>.<suffix>.<random>; the suffix may or may not
  // bring its own separator. Plain matching, so that no suffix text can
  // change what is matched.
  std::string_view bare = suffix;
  if (!bare.empty() && bare.front() == NAME_SEPARATOR) bare.remove_prefix(1);
  const std::string& n = *name;
  constexpr std::size_t R = Ostrel::Rand::RANDOM_LENGTH;
  // The 2 counts both separators; the size test also keeps the subtractions below from wrapping.
  // Were RANDOM_LENGTH 6, "a.tmp.Xy12Zq" (12 characters) with suffix "tmp" would give tail 6 and
  // head 1, and so "a.Xy12Zq.tmp".
  bool match = n.size() >= bare.size() + R + 2;
  std::size_t tail = match ? n.size() - R : 0;
  std::size_t head = match ? tail - 1 - bare.size() - 1 : 0;
  if (match) {
    for (std::size_t i = tail; i < n.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(n[i]))) match = false;
    match = match && n[tail - 1] == NAME_SEPARATOR && n[head] == NAME_SEPARATOR &&
            std::string_view(n).substr(head + 1, bare.size()) == bare;
  }
  if (!match) {
    write_stderr("TempFile: the name '" + n + "' does not end in the suffix '" + std::string(suffix) +
                 "' and a random part; it is kept as it is\n");
    return name;
  }
  std::string moved = n.substr(0, head);
  moved += NAME_SEPARATOR;
  moved += n.substr(tail);
  moved += NAME_SEPARATOR;
  moved += bare;
  // With nothing on disk under the old name there is nothing to rename, so just the text changes.
  if (!lexists(n)) return moved;
  // Never over an existing entry: someone else's name stays theirs.
  if (::renameat2(AT_FDCWD, n.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    _warn("TempFile: cannot rename '" + n + "' to '" + moved + "' to put the suffix '" + std::string(suffix) +
          "' last (" + errtext(err) + "); keeping the old name");
    return name;
  }
  return moved;
}

// If any option is unknown, set_opts stores none of them and the object works with the defaults.
TempFile::TempFile(const Options& options) {
  set_opts(options);
  current_list();
}

// cleanup() can throw when it cannot leave a directory, and an exception escaping a destructor
// would end the program, so it becomes a warning. During global destruction nothing is removed.
TempFile::~TempFile() {
  if (Ostrel::Destruct::in_dangerous_global_destruction()) return;
  try {
    cleanup();
  } catch (const std::exception& e) {
    _warn(std::string("TempFile: cleanup failed: ") + e.what());
  }
}

// The lookup creates an empty list on first use, so a child process starts with its own after a
// fork.
std::vector<std::string>& TempFile::current_list() {
  return removal_lists_[std::string(REMOVAL_LIST_FIELD) + std::to_string(::getpid())];
}

// Checks every key before storing any, so one unknown key leaves opts_ as it was.
bool TempFile::set_opts(const Options& options) {
  static constexpr std::string_view accepted[] = {OPT_PATH, OPT_PREFIX, OPT_SUFFIX, OPT_MKPATH, OPT_DEBUG};
  bool bad = false;
  for (const auto& [key, value] : options) {
    bool known = false;
    for (std::string_view a : accepted) known = known || key == a;
    if (!known) {
      _warn("TempFile: unknown option '" + key + "'");
      bad = true;
    }
  }
  if (bad) return false;
  std::vector<std::string> lines;
  for (const auto& [key, value] : options) {
    opts_[key] = value;
    lines.push_back("TempFile: option '" + key + "' = '" + value + "'");
  }
  // The level is set before the lines are logged, so the call that turns debugging on also shows
  // its own options. It is read from the stored options: a later call without the debug option
  // keeps the earlier choice.
  auto debug = opts_.find(OPT_DEBUG);
  Ostrel::Debug::debug_level(debug != opts_.end() && truthy(debug->second) ? 1 : 0);
  for (const std::string& line : lines) _debug(line);
  return true;
}

// A call's value wins only when it is truthy: with "1" stored, passing "0" or "" for the same
// option still yields "1".
std::optional<std::string> TempFile::_get_opt(std::string_view name, const Options& call_options) const {
  if (auto it = call_options.find(name); it != call_options.end() && truthy(it->second)) return it->second;
  if (auto it = opts_.find(name); it != opts_.end()) return it->second;
  return std::nullopt;
}

std::optional<Created> TempFile::_dir_or_file(int type, const Options& call_options) {
  std::string prefix = _get_opt(OPT_PREFIX, call_options).value_or("");
  if (!prefix.empty()) {
    // A slash would move the entry into another directory; it is tested apart from the other
    // characters to give a clearer message.
    if (prefix.find('/') != std::string::npos) {
      _warn("TempFile: the prefix must not contain '/'");
      return std::nullopt;
    }
    for (unsigned char c : prefix)
      if (!prefix_char_ok(c)) {
        _warn("TempFile: the prefix '" + prefix + "' may hold only letters, digits, '_', '-' and '.'");
        return std::nullopt;
      }
  }

  std::optional<std::string> path_opt = _get_opt(OPT_PATH, call_options);
  std::string directory = truthy(path_opt) ? *path_opt : std::string(DEFAULT_PATH);
  std::string stem = directory + "/" + std::to_string(::getpid()) + NAME_SEPARATOR;
  const std::string& tag = _callername();
  if (!tag.empty()) {
    // Keeps the end of a long tag, because the tag comes from the invocation path and the
    // program's own name stands last. With a limit of 4, "_BIN_FOO" would become "_FOO".
    stem += tag.size() > CALLER_TAG_MAX ? tag.substr(tag.size() - CALLER_TAG_MAX) : tag;
    stem += CALLER_TAG_SEPARATOR;
  }
  stem += prefix;

  std::optional<std::string> suffix_opt = _get_opt(OPT_SUFFIX, call_options);
  std::string suffix = truthy(suffix_opt) ? *suffix_opt : std::string(DEFAULT_SUFFIX);

  // A directory that is missing or cannot be made is only warned about here; the creation further
  // down decides the result.
  if (!is_dir(directory)) {
    if (truthy(_get_opt(OPT_MKPATH, call_options))) {
      std::vector<std::string> made;
      std::optional<int> ok = Ostrel::SafeDir::MK::safemkdir(directory, std::nullopt, &made);
      if (ok && *ok && is_dir(directory)) {
        _info("TempFile: created the directory '" + directory + "'");
        // safemkdir reports outermost first and the temporary entry is recorded later still, so
        // cleanup, which runs backwards, reaches the inner entries first. For "a/b", both new, the
        // list gets "./a" and then "a/b".
        auto& list = current_list();
        // Cleanup removes only entries holding a '/'.
        for (std::string& d : made) list.push_back(d.find('/') == std::string::npos ? "./" + d : std::move(d));
      } else {
        _warn("TempFile: could not create the directory '" + directory + "'");
      }
    } else {
      _warn("TempFile: the directory '" + directory + "' does not exist");
    }
  }

  Ostrel::Rand::Entry entry = Ostrel::Rand::get_tmp_file_by_name(stem, suffix, type, DO_OPEN);
  // This name stands for a failed creation, so it is neither returned nor recorded.
  if (entry.name == SENTINEL_PATH) return std::nullopt;
  std::optional<std::string> path = _make_suffix_rightmost(std::move(entry.name), suffix);
  if (!path) return std::nullopt;
  // Recorded after the suffix has moved, so that cleanup looks for the final name; this copy must
  // be made before the path is moved into the result.
  current_list().push_back(*path);
  return Created{std::move(*path), std::move(entry.fd)};
}

std::optional<Created> TempFile::file(const Options& call_options) { return _dir_or_file(TYPE_FILE, call_options); }

// Only the path is handed out; the file itself stays on the removal list.
std::optional<std::string> TempFile::file_value(const Options& call_options) {
  std::optional<Created> c = file(call_options);
  if (!c) return std::nullopt;
  return std::move(c->path);
}

std::optional<std::string> TempFile::dir(const Options& call_options) {
  std::optional<Created> c = _dir_or_file(TYPE_DIR, call_options);
  if (!c) return std::nullopt;
  return std::move(c->path);
}

// The prefix and suffix of the call apply to both the directory and the file. The directory is
// recorded first, so cleanup removes the file before it.
std::optional<Created> TempFile::file_in_dir(const Options& call_options) {
  std::optional<std::string> d = dir(call_options);
  if (!d) return std::nullopt;
  Options inner = call_options;
  inner[std::string(OPT_PATH)] = *d;
  return file(inner);
}

std::optional<Created> TempFile::file_readwrite(const Options& call_options) {
  std::optional<Created> c = file(call_options);
  if (!c) return std::nullopt;
  c->fd.reset();
  int flags = static_cast<int>(Ostrel::Fcntl::or_flags({"O_RDWR", "O_EXCL"}));
  // Without O_CREAT the open fails if the file has gone, and O_NOFOLLOW makes it fail if a
  // symbolic link has taken its place.
  int fd = ::open(c->path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) _die("TempFile: cannot reopen '" + c->path + "' for reading and writing: " + errtext(errno));
  c->fd.reset(fd);
  return c;
}

std::optional<std::string> TempFile::file_readwrite_value(const Options&) {
  _warn("TempFile: file_readwrite() gives a path and a handle; asking for the path alone creates nothing");
  return std::nullopt;
}

void TempFile::filename_only() {
  std::string m(FILENAME_ONLY_1);
  m += FILENAME_ONLY_2;
  _die(m);
}

// The path needs a '/', or cleanup skips it with a warning: pass "./x" rather than "x". It is
// recorded for the calling process alone.
void TempFile::needunlink(std::string path) { current_list().push_back(std::move(path)); }

void TempFile::cleanup() {
  auto it = removal_lists_.find(std::string(REMOVAL_LIST_FIELD) + std::to_string(::getpid()));
  if (it == removal_lists_.end()) return;
  // Taken out first: a second cleanup, or one after a throw, finds nothing.
  std::vector<std::string> list = std::move(it->second);
  it->second.clear();
  // Newest first, so contents go before the directories that were made to hold them.
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
    const std::string& e = *entry;
    if (e.find_first_of(CLEANUP_CHARS) == std::string::npos) {
      _warn("TempFile: not removing '" + e + "': not a path this object makes");
      continue;
    }
    if (e == SENTINEL_PATH) {
      _warn("TempFile: not removing the null device");
      continue;
    }
    // Taken before the existence test because the message there needs it; an entry that has
    // vanished is therefore reported as a file.
    bool directory = is_real_dir(e);
    std::string_view kind = directory ? KIND_DIRECTORY : KIND_FILE;
    if (!lexists(e)) {
      _debug("TempFile: " + std::string(kind) + " '" + e + "' is already gone");
      continue;
    }
    if (directory) {
      // Both sides are resolved, so a relative path or one through a link still matches the
      // working directory.
      std::optional<std::string> cwd = real_path(".");
      std::optional<std::string> real = real_path(e.c_str());
      if (cwd && real && *cwd == *real) {
        _warn("TempFile: the working directory is '" + e + "', which is to be removed; leaving '" + e + "'");
        // The maximum with 1 keeps the root slash: "/a/b" gives "/a", while "/a", whose last slash
        // is at 0, gives "/" and not an empty text.
        std::string parent = real->substr(0, std::max<std::size_t>(real->rfind('/'), 1));
        if (::chdir(parent.c_str()) != 0) {
          int err = errno;
          throw std::runtime_error("TempFile: cannot leave the working directory '" + e + "': " + errtext(err));
        }
      }
      // The result is not needed, since the test below looks at whether the entry is still there.
      Ostrel::SafeDir::RM::safermdir(e);
    } else {
      ::unlink(e.c_str());  // a file that cannot be removed is not reported
    }
    std::string_view word = !lexists(e) ? WORD_REMOVED : WORD_KEPT;
    _debug("TempFile: " + std::string(word) + " " + std::string(kind) + " " + e);
  }
}

std::optional<Created> get_safe_tmp_file_or_dir(int type, int open_mode) {
  // A home directory set in homedir takes precedence; the lookup through PwCache is made only when
  // it is unset.
  std::optional<std::string> home = Ostrel::homedir;
  if (!home) home = Ostrel::PwCache::gethomedir();
  if (!home) {
    _warn("TempFile: no home directory for the effective user");
    return std::nullopt;
  }
  std::string home_tmp = *home + std::string(HOME_TMP_TAIL);
  // mkdir makes one level only, so the home directory itself must exist already.
  if (!is_dir(home_tmp) && ::mkdir(home_tmp.c_str(), 0755) != 0) {
    _warn("TempFile: cannot create the directory '" + home_tmp + "': " + errtext(errno));
    return std::nullopt;
  }
  Ostrel::Rand::Entry entry =
      Ostrel::Rand::get_tmp_file_by_name(*home + std::string(SAFE_TMP_TAIL), SAFE_TMP_SUFFIX, type, open_mode);
  return Created{std::move(entry.name), std::move(entry.fd)};
}

std::optional<Created> get_safe_tmpfile(int open_mode) { return get_safe_tmp_file_or_dir(TYPE_FILE, open_mode); }

std::optional<Created> get_safe_tmpdir(int open_mode) { return get_safe_tmp_file_or_dir(TYPE_DIR, open_mode); }

}  // namespace Ostrel::TempFile
