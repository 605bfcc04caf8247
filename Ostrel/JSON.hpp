// The one reader and writer of JSON text, over Boost.JSON. Texts are byte
// strings both ways: bytes 0x80-0xFF pass through encoding and decoding
// unchanged, valid UTF-8 or not. Unicode escapes are repaired into UTF-8
// bytes before every decode. Every failed decode throws
// Ostrel::Exception::JSONParseError.
//
// Fixed configurations:
// - any value may stand at the top of a text; JSON null decodes to nothing;
// - decoding: nesting limit 512 (deeper input is an ordinary JSON error),
//   bytes that are not UTF-8 accepted; strict = no comments, no trailing
//   commas; relaxed = a comma after the last element, comments from "#" to
//   the end of a line (and Boost's own // and /* */ comments);
// - encoding: compact, strings escaped only where JSON requires (quotation
//   mark, reverse solidus, bytes below 0x20); a non-finite number has no
//   JSON form and throws std::domain_error;
// - canonical: object members sorted by key, byte order, at every level;
// - pretty: indented by three spaces, one member or element per line, a
//   space before and after each ":", a line feed at the end.
//
// Boost.JSON always works on bytes, so the "keep bytes" (NoSetUTF8) loads
// are the same as the plain ones; there is no missing option to warn about.
// Boost has one boolean type, so the boolean unification of other JSON
// libraries has nothing to do here. true_/false_ are spelled with an
// underscore because true and false are keywords.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): DumpFile, DumpFileCanonical,
// DumpFilePretty, DumpFilePrettyCanonical, FileArg::fd, FileArg::is_handle,
// FileArg::name, FileArg::path, LoadFile, LoadFileNoSetUTF8, LoadFileRelaxed,
// LoadNoSetUTF8, LoadNoSetUTF8Relaxed, LoadRelaxed, SafeDump, SafeLoadFile,
// canonical_dump, false_, looks_like_json, pretty_canonical_dump, pretty_dump,
// to_bool, true_, _load_in_place.
#pragma once

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Ostrel::JSON {

inline constexpr std::size_t MAX_LOAD_LENGTH = 65535;
inline constexpr std::size_t MAX_LOAD_LENGTH_UNLIMITED = 0;
inline constexpr std::size_t MAX_PRIV_LOAD_LENGTH = 4194304;
inline constexpr int DECODE_UTF8 = 1;
inline constexpr int NO_DECODE_UTF8 = 0;
inline constexpr int LOAD_STRICT = 0;
inline constexpr int LOAD_RELAXED = 1;
inline constexpr int MAX_DEPTH = 512;

// ---- Encoding. Each throws std::domain_error for a non-finite number.

// Compact, members in no fixed order.
std::string Dump(const boost::json::value& value);
std::string canonical_dump(const boost::json::value& value);
std::string pretty_dump(const boost::json::value& value);
std::string pretty_canonical_dump(const boost::json::value& value);
// As Dump; when the result holds "<" or ">", every "/" becomes "\/" so that
// the text can stand inside an HTML script element ("</script>" cannot
// appear). The decoded meaning is unchanged.
std::string SafeDump(const boost::json::value& value);

// ---- Decoding a text. Each may rewrite text in place (the escape repair),
// returns nothing for JSON null, and throws JSONParseError with the
// parameters "error" (Boost's message and the byte offset), "path" (only
// when given) and "content" (the text). An unpaired surrogate escape throws
// the repair's std::runtime_error instead.
std::optional<boost::json::value> Load(std::string& text, std::optional<std::string_view> path = std::nullopt);
std::optional<boost::json::value> LoadRelaxed(std::string& text, std::optional<std::string_view> path = std::nullopt);
std::optional<boost::json::value> LoadNoSetUTF8(std::string& text, std::optional<std::string_view> path = std::nullopt);
std::optional<boost::json::value> LoadNoSetUTF8Relaxed(std::string& text,
                                                       std::optional<std::string_view> path = std::nullopt);

// The strict decode of a text held as a JSON string, in place, for huge
// texts: the escape repair rewrites text, and the tree is built without a
// second copy of any string, so decoding costs about the size of the
// strings the text holds on top of the text itself (the daemon client keeps
// the repaired text as its record's response_ref). A failure throws
// JSONParseError whose "content" is the text's first 256 bytes and
// "content_size" its full size, so that a failure does not copy the text.
std::optional<boost::json::value> Load(boost::json::string& text, std::optional<std::string_view> path = std::nullopt);
// Its insides, for tests and the fuzzer: texts of builder_from bytes or more
// go to the tree builder (Load: 1 MiB), given to the parser piece bytes at a
// time (Load: 1 MiB).
std::optional<boost::json::value> _load_in_place(boost::json::string& text, std::optional<std::string_view> path,
                                                 std::size_t builder_from, std::size_t piece);

// Raises the JSON error (used by every load).
[[noreturn]] void _throw_json_error(std::string error, std::optional<std::string_view> path, const std::string& text);

// ---- Files. A file argument is either a path or an open descriptor; the
// conversions are implicit, so LoadFile("/x.json") and LoadFile(fd) both
// work. A descriptor is never closed here.
class FileArg {
 public:
  FileArg(int fd) : fd_(fd), handle_(true) {}            // NOLINT(google-explicit-constructor)
  FileArg(const char* path) : path_(path) {}             // NOLINT
  FileArg(std::string path) : path_(std::move(path)) {}  // NOLINT
  FileArg(std::string_view path) : path_(path) {}        // NOLINT

  bool is_handle() const noexcept { return handle_; }
  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  // The source name for messages: the path, or "fd N" for a descriptor.
  std::string name() const;

 private:
  int fd_ = -1;
  bool handle_ = false;
  std::string path_;
};

// Loads read a descriptor from its current position: up to max bytes
// (the rest is not read and the first max bytes are parsed), or to its end
// when max is 0. A path is read whole whatever max says; opening it fails
// with std::runtime_error "open(<path>): <strerror>", an empty file with
// "Empty JSON file: <path>" (both with the call trace). With decode ==
// DECODE_UTF8 the text must pass the strict UTF-8 test first (its error
// otherwise). path names the source in errors; without it, file.name().
std::optional<boost::json::value> SafeLoadFile(const FileArg& file, std::optional<std::string_view> path = std::nullopt,
                                               int decode = NO_DECODE_UTF8);  // limit MAX_LOAD_LENGTH
std::optional<boost::json::value> LoadFile(const FileArg& file, std::optional<std::string_view> path = std::nullopt,
                                           int decode = NO_DECODE_UTF8);
std::optional<boost::json::value> LoadFileRelaxed(const FileArg& file,
                                                  std::optional<std::string_view> path = std::nullopt,
                                                  int decode = NO_DECODE_UTF8);
// Strict, with the UTF-8 test always on.
std::optional<boost::json::value> LoadFileNoSetUTF8(const FileArg& file, std::size_t max = MAX_LOAD_LENGTH_UNLIMITED,
                                                    std::optional<std::string_view> path = std::nullopt);
std::optional<boost::json::value> _LoadFile(const FileArg& file, std::size_t max, int decode_utf8,
                                            std::optional<std::string_view> path, bool relaxed);

// Writing: the destination first, then the value. A path is created (mode
// 0666 less the umask) or truncated. true on success; false when the file
// cannot be opened or written (or closed, for a file opened here). The value
// is encoded before anything is opened, so an unencodable value throws and
// leaves an existing file alone.
bool DumpFile(const FileArg& destination, const boost::json::value& value);
bool DumpFilePretty(const FileArg& destination, const boost::json::value& value);
bool DumpFileCanonical(const FileArg& destination, const boost::json::value& value);
bool DumpFilePrettyCanonical(const FileArg& destination, const boost::json::value& value);
bool _dumpFile(const FileArg& destination, const boost::json::value& value, bool pretty, bool canonical);

// ---- Other operations.

// A cheap test: optional blanks (space, tab, LF, VT, FF, CR), then one of
// [ { " or a decimal digit.
bool looks_like_json(std::string_view text);
// The same test on the bytes of a descriptor from its current position: it
// reads one byte at a time through the blanks and one byte more, then moves
// back by what it read (so a pipe fails when anything was read). Read and
// seek failures throw std::runtime_error "looks_like_json: <call>: <strerror>".
bool looks_like_json(int fd);

// The booleans.
boost::json::value true_();
boost::json::value false_();
// false_() for nothing, null, the empty text, "0", the text "false", the
// number 0 and false; true_() for everything else ("00" and "0.0" too).
// Not the daemon protocol's truth rule (Wrap/Protocol truthy), which takes
// the text "false" as true.
boost::json::value to_bool(const boost::json::value& value);
boost::json::value to_bool(const std::optional<boost::json::value>& value);

}  // namespace Ostrel::JSON
