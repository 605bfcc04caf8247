// Finds an executable by name in a list of directories, with a process-wide
// cache keyed by name.
//
// Options mirror the loose call forms the callers use: findbin(name) searches
// the default path; findbin(name, {list}) searches that list;
// findbin(name, {"path", list, "nocache", "1"}) searches the list without the
// cache; findbin(name, {"/a", "/b", "/c"}) searches those directories. Any
// text option containing "nocache" bypasses the cache (neither read nor
// written). The cache is keyed by the name alone, not by the search list.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Ostrel::FindBin {

// One option as given: absent, a text, or a list of directories.
using Option = std::variant<std::monostate, std::string, std::vector<std::string>>;
using Options = std::vector<Option>;

// Searches the default path. Nothing when not found.
std::optional<std::string> findbin(std::string_view name);
// Searches the list that get_path(options) gives. An empty name, or "0",
// finds nothing.
std::optional<std::string> findbin(std::string_view name, const Options& options);

// The directories to search for these options.
std::vector<std::string> get_path(const Options& options);

// /usr/bin, /usr/local/bin, /bin, /sbin, /usr/sbin, /usr/local/sbin.
const std::vector<std::string>& default_path();

// name -> path found, for the whole run; only ever holds non-empty paths.
std::map<std::string, std::string, std::less<>>& bin_cache();

// findbin with the sink its warnings go to (standard error in findbin).
using WarnSink = std::function<void(std::string_view)>;
std::optional<std::string> _findbin(std::string_view name, const Options& options, const WarnSink& warn);

}  // namespace Ostrel::FindBin
