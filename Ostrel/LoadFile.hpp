// Whole-file loading, in two generations.
//
// The older operations (loadfile, loadfile_r, loadbinfile, loadfileasarrayref,
// slurpfile) never throw for an open or read failure: they return nothing
// and leave the reason in errno. Callers rely on this to tell an empty file
// from an unreadable one after clearing errno themselves:
//   read to its end (also empty)  -> the content ("" when empty), errno untouched
//   cannot be opened              -> nothing, errno of the open (ENOENT when missing)
//   a read fails (a directory...) -> nothing, errno of the read (EISDIR)
//
// The newer operations (load and relatives) throw the exceptions of
// Ostrel::Exception (IO::FileNotFound, IO::FileOpenError, IO::FileSeekError,
// IO::FileReadError) and leave errno as they found it. The _if_exists
// variants answer a missing file with nothing.
//
// The "_r" operations of the family hand back the buffer they filled; here
// every result is returned by value and moved, which costs no copy either,
// so the _r spellings are the same operations under the names callers use.
// Files are opened read-only with O_CLOEXEC; "binmode" has nothing to switch
// on POSIX (no line-end translation exists) and is accepted for callers.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): load, load_if_exists, load_r,
// load_r_if_exists, loadbinfile, loadfileasarrayref, slurpfile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Ostrel/Util/UniqueFd.hpp"

namespace Ostrel::LoadFile {

struct LoadOptions {
  bool binmode = false;    // raw bytes (always so here)
  bool array_ref = false;  // the content as a list of lines
};

// Lines keep their terminator; the last has none when the file ends without.
using Lines = std::vector<std::string>;
using Loaded = std::variant<std::string, Lines>;

std::optional<std::string> loadfile(const std::string& path);
// Nothing also when the options ask for lines (use loadfileasarrayref).
std::optional<std::string> loadfile(const std::string& path, LoadOptions options);
// The content, or with array_ref the lines; nothing on failure (errno set).
std::optional<Loaded> loadfile_r(const std::string& path, LoadOptions options = {});
// Another name of loadfile_r.
std::optional<Loaded> _load_file(const std::string& path, LoadOptions options = {});
std::optional<std::string> loadbinfile(const std::string& path);
std::optional<Lines> loadfileasarrayref(const std::string& path);
// Writes the whole file to out_fd; writes nothing when it cannot be loaded.
// A failed write stops the copy and leaves its errno.
void slurpfile(int out_fd, const std::string& path);

// The content from offset (no positioning when absent or 0), at most length
// bytes when a length is given (fewer only at end of file).
std::string load(const std::string& path, std::optional<off_t> offset = std::nullopt,
                 std::optional<std::size_t> length = std::nullopt);
std::string load_r(const std::string& path, std::optional<off_t> offset = std::nullopt,
                   std::optional<std::size_t> length = std::nullopt);
std::optional<std::string> load_if_exists(const std::string& path, std::optional<off_t> offset = std::nullopt,
                                          std::optional<std::size_t> length = std::nullopt);
std::optional<std::string> load_r_if_exists(const std::string& path, std::optional<off_t> offset = std::nullopt,
                                            std::optional<std::size_t> length = std::nullopt);

// The open step of load: an open descriptor, or (for _open_if_exists) an
// invalid one when the file does not exist. errno is kept.
using Opener = Util::UniqueFd (*)(const std::string& path);
Util::UniqueFd _open(const std::string& path);
Util::UniqueFd _open_if_exists(const std::string& path);
// What the load operations share; nothing when the opener gave nothing.
std::optional<std::string> _load_r(Opener opener, const std::string& path, std::optional<off_t> offset,
                                   std::optional<std::size_t> length);

}  // namespace Ostrel::LoadFile
