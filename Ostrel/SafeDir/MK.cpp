#include "Ostrel/SafeDir/MK.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <variant>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/Util/Stat.hpp"
#include "Ostrel/Util/SysError.hpp"

namespace Ostrel::SafeDir::MK {

namespace {

using Util::exists;
using Util::is_dir;
using Util::is_symlink;

using Ostrel::Debug::log_warn;

constexpr char OCTAL_MARKER = '0';
// An octal mode text has at least this many characters, the marker included.
constexpr std::size_t MIN_OCTAL_LENGTH = 3;
// Every permission bit, set-id and sticky bits included: no mode is larger.
constexpr mode_t ALL_MODE_BITS = 07777;
constexpr std::string_view OCTAL_DIGITS = "01234567";
constexpr std::string_view DECIMAL_DIGITS = "0123456789";
// Characters whose runs are squeezed to one.
constexpr std::string_view SQUEEZED = "/";
// A component made only of these (such as "...") is refused in a path
// that holds parent references.
constexpr std::string_view DOTS_ONLY = ".";

// The mode a text asks for; nothing for no mode.
std::optional<mode_t> parse_mode(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view t = *text;
  if (t.front() == OCTAL_MARKER) {
    if (t.size() < MIN_OCTAL_LENGTH || t.find_first_not_of(OCTAL_DIGITS) != std::string_view::npos)
      return DEFAULT_PERMISSIONS;
    mode_t m = 0;
    for (char c : t) {
      m = static_cast<mode_t>(m * 8 + static_cast<mode_t>(c - '0'));
      if (m > ALL_MODE_BITS) return DEFAULT_PERMISSIONS;
    }
    return m;
  }
  if (t.find_first_not_of(DECIMAL_DIGITS) != std::string_view::npos) return DEFAULT_PERMISSIONS;
  mode_t m = 0;
  for (char c : t) {
    m = static_cast<mode_t>(m * 10 + static_cast<mode_t>(c - '0'));
    if (m > ALL_MODE_BITS) return DEFAULT_PERMISSIONS;  // also keeps the sum from overflowing
  }
  return m;
}


int apply_mode(const std::string& p, mode_t m) { return ::chmod(p.c_str(), m) == 0 ? 1 : 0; }

// Splits at every single separator (the path is squeezed already),
// dropping trailing empty components.
std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    parts.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// Runs of the squeezed characters become one.
std::string squeeze_separators(std::string_view path_in) {
  std::string path;
  path.reserve(path_in.size());
  for (char c : path_in)
    if (path.empty() || c != path.back() || SQUEEZED.find(c) == std::string_view::npos) path += c;
  return path;
}

// The result for a path that is a directory already: the mode applied to it
// unless it is a symbolic link.
int existing_directory(const std::string& path, std::optional<mode_t> mode) {
  if (!is_symlink(path) && mode) return apply_mode(path, *mode);
  return 1;
}

// safemkdir's result when a step refuses the path.
struct Refusal {
  std::optional<int> result;
};

// A path with parent references rewritten component by component (warned
// about), or the refusal: 0 when a reference would climb above the first
// component or a component is made only of dots, nothing when no path is
// left.
std::variant<std::string, Refusal> resolve_parent_references(const std::string& path, const std::string& start) {
  log_warn("safemkdir: the path '" + path + "' holds a parent reference");
  std::vector<std::string> kept;
  std::optional<std::string> first;
  for (std::string& part : split(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!first || *first == "0" || kept.empty()) {
        log_warn("safemkdir: a parent reference would climb above '" + first.value_or("") + "'");
        return Refusal{0};
      }
      if (*first == kept.back()) first.reset();
      kept.pop_back();
      continue;
    }
    if (part.find_first_not_of(DOTS_ONLY) == std::string::npos) {
      log_warn("safemkdir: refusing the path '" + path + "': a component is made only of dots");
      return Refusal{0};
    }
    if (!first) first = part;
    kept.push_back(std::move(part));
  }
  std::string rewritten = start;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) rewritten += '/';
    rewritten += kept[i];
  }
  if (rewritten.empty() || rewritten == "0") {
    log_warn("safemkdir: nothing is left of the path once its parent references are resolved");
    return Refusal{std::nullopt};
  }
  log_warn("safemkdir: using the path '" + rewritten + "'");
  return rewritten;
}

// Creates the missing directories of parts, outermost first; the count
// created, or nothing when none was (a mkdir failure keeps its errno; a
// component that is not a directory stops it with ENOTDIR).
std::optional<int> create_missing(const std::string& path, const std::vector<std::string>& parts,
                                  std::optional<mode_t> mode, std::vector<std::string>* created) {
  int count = 0;
  std::string candidate;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) candidate += '/';
    candidate += parts[i];
    if (candidate.empty()) continue;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) {
      if (::mkdir(candidate.c_str(), mode.value_or(DEFAULT_PERMISSIONS)) != 0) {
        int err = errno;
        log_warn("safemkdir: " + Ostrel::Util::syserr("mkdir", candidate, err));
        errno = err;
        return std::nullopt;
      }
      if (created) created->push_back(candidate);
      ++count;
    } else if (!S_ISDIR(st.st_mode)) {
      log_warn("safemkdir: '" + candidate + "' of '" + path +
               "' is not a directory: " + Ostrel::Util::errtext(ENOTDIR));
      errno = ENOTDIR;
      break;
    }
  }
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace

int _has_dot_dot(std::string_view p) {
  if (p == "..") return 1;
  if (p.find("/../") != std::string_view::npos) return 1;
  if (p.starts_with("../")) return 1;
  if (p.size() >= 3 && p.ends_with("/..")) return 1;
  return 0;
}

std::optional<int> safemkdir(std::string_view path_in, std::optional<std::string_view> mode_text,
                             std::vector<std::string>* created) {
  const std::optional<mode_t> mode = parse_mode(mode_text);
  std::string path = squeeze_separators(path_in);

  std::string start;
  if (path.starts_with('/')) {
    start = "/";
  } else if (path == "." || path == "./") {
    return existing_directory(path, mode);
  } else if (path.starts_with("./")) {
    path.erase(0, 2);
  }

  if (_has_dot_dot(path)) {
    std::variant<std::string, Refusal> resolved = resolve_parent_references(path, start);
    if (const Refusal* refused = std::get_if<Refusal>(&resolved)) return refused->result;
    path = std::get<std::string>(std::move(resolved));
  }

  if (is_dir(path)) return existing_directory(path, mode);
  if (exists(path)) {
    log_warn("safemkdir: '" + path + "' exists and is not a directory");
    errno = ENOTDIR;
    return 0;
  }

  const std::vector<std::string> parts = split(path);
  if (parts.size() > MAX_COMPONENTS) {
    log_warn("safemkdir: the path has more than " + std::to_string(MAX_COMPONENTS) + " components");
    return 0;
  }
  return create_missing(path, parts, mode, created);
}

int safemkdir_or_die(std::string_view path, std::optional<std::string_view> mode, std::vector<std::string>* created) {
  std::optional<int> r = safemkdir(path, mode, created);
  if (!r || *r == 0) {
    int err = errno;
    throw Exception::IO::DirectoryCreateError({{"path", std::string(path)}, {"error", std::to_string(err)}});
  }
  return *r;
}

}  // namespace Ostrel::SafeDir::MK
