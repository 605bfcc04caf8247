/*
 * Resolves a program name to a path by trying each directory in turn. get_path turns the loose
 * options into a directory list, and _findbin consults the cache, then searches the list and
 * stores what it finds; findbin only supplies standard error for the warnings. The first suitable
 * file wins, so directory order matters.
 */
#include "Ostrel/FindBin.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "Ostrel/Util/Stat.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/WriteAll.hpp"
#include "Ostrel/Vorrel.hpp"

namespace Ostrel::FindBin {
namespace {

const std::string* as_text(const Option& o) { return std::get_if<std::string>(&o); }
const std::vector<std::string>* as_list(const Option& o) { return std::get_if<std::vector<std::string>>(&o); }


// Matches anywhere inside a text, so "nocache=1" counts too, whatever its position.
bool has_nocache(const Options& options) {
  for (const Option& o : options)
    if (const std::string* t = as_text(o); t && t->find("nocache") != std::string::npos) return true;
  return false;
}

}  // namespace

const std::vector<std::string>& default_path() {
  static const std::vector<std::string> path = {std::string(Vorrel::ROOT_BIN),
                                                std::string(Vorrel::SYSTEM_USR_LOCAL_BIN_DIR),
                                                std::string(Vorrel::SYSTEM_BIN_DIR),
                                                "/sbin",
                                                "/usr/sbin",
                                                "/usr/local/sbin"};
  return path;
}

std::map<std::string, std::string, std::less<>>& bin_cache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}

std::vector<std::string> get_path(const Options& options) {
  if (options.empty()) return default_path();
  const Option& first = options.front();
  if (std::holds_alternative<std::monostate>(first)) return default_path();
  // An empty text or "0" in first place selects the default path, even when more options follow.
  if (const std::string* t = as_text(first); t && (t->empty() || *t == "0")) return default_path();

  if (options.size() == 1) {
    if (const std::vector<std::string>* list = as_list(first)) return *list;
    return default_path();
  }

  // An even count alone does not prove pairs: {"/a", "/b"} has no "path" key, so it falls through
  // and both texts are taken as directories. A "path" whose value is not a list falls through as
  // well.
  if (options.size() % 2 == 0) {
    // Read as name/value pairs; a later "path" replaces an earlier one.
    const Option* path_value = nullptr;
    for (size_t i = 0; i < options.size(); i += 2)
      if (const std::string* key = as_text(options[i]); key && *key == "path") path_value = &options[i + 1];
    if (path_value)
      if (const std::vector<std::string>* list = as_list(*path_value)) return *list;
  }

  // The options themselves are the directories; only texts can name one.
  std::vector<std::string> dirs;
  for (const Option& o : options)
    if (const std::string* t = as_text(o)) dirs.push_back(*t);
  return dirs;
}

std::optional<std::string> _findbin(std::string_view name, const Options& options, const WarnSink& warn) {
  if (name.empty() || name == "0") return std::nullopt;
  const std::vector<std::string> dirs = get_path(options);
  const bool nocache = has_nocache(options);
  auto& cache = bin_cache();
  // A hit returns before any directory is examined.
  if (!nocache)
    if (auto hit = cache.find(name); hit != cache.end()) return hit->second;

  for (const std::string& dir : dirs) {
    if (!Util::is_dir(dir)) continue;
    std::string candidate = dir + '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      // A directory passes the access test (search permission) but is no
      // program: only a regular file counts.
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        // Stored only once the file has passed both tests; emplace leaves an existing entry alone.
        if (!nocache) cache.emplace(std::string(name), candidate);
        return candidate;
      }
      warn("-x " + candidate + " exists but is not executable; skipping it.\n");
    } else if (int err = errno; err != ENOENT) {
      // A missing file is the normal case and stays quiet. Other errors are reported and the
      // search goes on; errno was saved first because building the text could change it.
      warn("stat(" + candidate + "): " + Util::errtext(err) + "\n");
    }
  }
  // Misses are not cached, so a program installed later can still be found.
  return std::nullopt;
}

std::optional<std::string> findbin(std::string_view name, const Options& options) {
  return _findbin(name, options, [](std::string_view text) { Util::write_all(STDERR_FILENO, text); });
}

std::optional<std::string> findbin(std::string_view name) { return findbin(name, Options{}); }

}  // namespace Ostrel::FindBin
