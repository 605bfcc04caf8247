// Unique names for temporary files and directories, created in one exclusive
// step. A name is the template and suffix with its path separators squeezed,
// its last component cut to 246 characters, then "." and 8 random hex
// characters, so the last component never exceeds 255 characters. Each
// attempt creates exclusively (a file with O_EXCL, a directory with mkdir);
// a failed attempt retries with a fresh random part, at most 49 attempts in
// all. The umask is 0 only while creating, so a file is exactly 0600 and a
// directory exactly 0700; errno is the caller's again when this returns.
//
// The random part hashes a fraction from a pseudo-random generator seeded
// from getrandom(2) (reseeded in a forked child), the process id and the
// time. Exclusive creation, not the name, is what makes creation safe; the
// seeding only keeps the names from being predictable.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): api2, api2_getranddata,
// get_tmp_dir_by_name, get_tmp_file_by_name_value, getranddata, gettmpdir,
// gettmpfile.
#pragma once

#include <fcntl.h>

#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::Rand {

inline constexpr int TYPE_FILE = 0;
inline constexpr int TYPE_DIR = 1;
inline constexpr int DO_OPEN = 0;
inline constexpr int SKIP_OPEN = 1;
// Files are also opened with O_CLOEXEC and O_NOFOLLOW.
inline constexpr int WRONLY_CREAT_EXCL = O_WRONLY | O_CREAT | O_EXCL;
// Bound of the attempt counter: at most MAX_TMPFILE_CREATE_ATTEMPTS - 1
// attempts are made.
inline constexpr int MAX_TMPFILE_CREATE_ATTEMPTS = 50;
inline constexpr std::size_t RANDOM_LENGTH = 8;
// Longest last component before the separator and the random part.
inline constexpr std::size_t MAX_STEM_COMPONENT = 255 - RANDOM_LENGTH - 1;  // 246
// Put in front of the suffix and in front of the random part.
inline constexpr char NAME_SEPARATOR = '.';
inline constexpr std::string_view DEFAULT_SUFFIX = ".temp";
inline constexpr std::string_view DEFAULT_TEMPLATE = "/tmp/ostrel_tmp";
// Key of the api2_getranddata result.
inline constexpr std::string_view RANDDATA_KEY = "result";

// A created (or, with SKIP_OPEN, chosen) name; fd is a write-only handle on
// a new file, invalid for a directory and with SKIP_OPEN.
struct Entry {
  std::string name;
  Ostrel::Util::UniqueFd fd;
};

// An empty or "0" suffix means DEFAULT_SUFFIX; a suffix without the leading
// NAME_SEPARATOR gets one. Throws Ostrel::Exception::IO::TempCreateError
// with "path" (the last name tried) and "error" (its errno, decimal) when
// no attempt succeeds.
Entry get_tmp_file_by_name(std::string_view tmpl, std::string_view suffix = {}, int type = TYPE_FILE,
                           int open_mode = DO_OPEN);
// The name alone (a file's handle is closed at once).
std::string get_tmp_file_by_name_value(std::string_view tmpl, std::string_view suffix = {}, int type = TYPE_FILE,
                                       int open_mode = DO_OPEN);
std::string get_tmp_dir_by_name(std::string_view tmpl, std::string_view suffix = {});
Entry gettmpfile();
std::string gettmpdir();

// At most n characters of random hex text.
std::string _rand_trailer(std::size_t n);

// Test seam: while set, _rand_trailer returns hook(n) instead, so a test
// can force a name that already exists. An empty function removes it.
void _set_trailer_hook(std::function<std::string(std::size_t)> hook);

// Random bytes from Ostrel::Rand::Get.
std::string getranddata(std::size_t length = 16);
// {RANDDATA_KEY: getranddata(config["length"] or 16)}.
boost::json::object api2_getranddata(const boost::json::object& config = {});
// A copy of the attribute map of an operation of the API table
// ("getranddata": {"allow_demo": 1}); nothing for any other name.
std::optional<boost::json::object> api2(std::string_view operation);

}  // namespace Ostrel::Rand
