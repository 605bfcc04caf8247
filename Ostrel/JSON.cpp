// The JSON facade over Boost.JSON. Boost parses; this file adds what Boost
// lacks, as thin layers over its options and its tree:
// - for a text held as a JSON string (the daemon's answer), a tree builder
//   of its own behind Boost's parser, so that a huge answer is not held
//   several times over while it is decoded (Builder below);
// - the unicode-escape repair before every decode (Ostrel/JSON/Unicode);
// - "#" comments for the relaxed grammar: a pre-pass over a copy of the text
//   blanks them to spaces outside strings, so error offsets still match the
//   caller's text; Boost's allow_comments handles // and /* */ itself;
// - one writer for all encoded forms (compact, pretty, canonical), which
//   copies bytes 0x80-0xFF unchanged (as Boost's serializer does) and
//   refuses non-finite numbers (Boost would write "Infinity", not JSON).
#include "Ostrel/JSON.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Ostrel/Carp.hpp"
#include "Ostrel/Debug.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/JSON/Unicode.hpp"
#include "Ostrel/LoadFile/ReadFast.hpp"
#include "Ostrel/UTF8/Strict.hpp"
#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel::JSON {

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------- writer

constexpr int INDENT = 3;

void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

template <class T>
void put_integer(std::string& out, T n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

class Writer {
 public:
  Writer(std::string& out, bool pretty, bool canonical) : out_(out), pretty_(pretty), canonical_(canonical) {}

  void value(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; break;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case json::kind::int64: put_integer(out_, v.get_int64()); break;
      case json::kind::uint64: put_integer(out_, v.get_uint64()); break;
      case json::kind::double_:
        if (!std::isfinite(v.get_double())) throw std::domain_error("cannot encode a non-finite number as JSON");
        out_ += json::serialize(v);  // Boost's shortest form, e.g. "1E0"
        break;
      case json::kind::string: put_string(out_, v.get_string()); break;
      case json::kind::array: array(v.get_array(), depth); break;
      case json::kind::object: object(v.get_object(), depth); break;
    }
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * INDENT, ' ');
  }

  void array(const json::array& a, int depth) {
    out_ += '[';
    bool first = true;
    for (const json::value& e : a) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      value(e, depth + 1);
    }
    if (!a.empty()) newline(depth);
    out_ += ']';
  }

  void member(const json::key_value_pair& kv, int depth, bool& first) {
    if (!first) out_ += ',';
    first = false;
    newline(depth + 1);
    put_string(out_, kv.key());
    out_ += pretty_ ? " : " : ":";
    value(kv.value(), depth + 1);
  }

  void object(const json::object& o, int depth) {
    out_ += '{';
    bool first = true;
    if (canonical_) {
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // string_view compares as unsigned bytes: byte order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      for (const auto* kv : members) member(*kv, depth, first);
    } else {
      for (const auto& kv : o) member(kv, depth, first);
    }
    if (!o.empty()) newline(depth);
    out_ += '}';
  }

  std::string& out_;
  bool pretty_;
  bool canonical_;
};

std::string encode(const json::value& v, bool pretty, bool canonical) {
  std::string out;
  Writer(out, pretty, canonical).value(v, 0);
  if (pretty) out += '\n';
  return out;
}

// ---------------------------------------------------------------- reader

// Blanks "#" comments (to the end of the line) outside strings and outside
// Boost's own comments. Returns whether anything was blanked.
bool blank_hash_comments(std::string& s) {
  bool changed = false;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < n && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
    } else if (c == '#') {
      for (; i < n && s[i] != '\n'; ++i) s[i] = ' ';
      changed = true;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else {
      ++i;
    }
  }
  return changed;
}

// Whether the text holds a reverse solidus followed by "u". memchr is many
// times faster than glibc's memmem for a two-byte needle, and most answers
// have few reverse solidi.
bool has_unicode_escape_start(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) != nullptr) {
    if (++p == end) return false;
    if (*p == 'u') return true;
  }
  return false;
}

std::optional<json::value> decode(std::string& text, std::optional<std::string_view> path, bool relaxed) {
  if (has_unicode_escape_start(text)) Unicode::replace_unicode_escapes_with_utf8(text);

  std::string blanked;
  std::string_view input = text;
  if (relaxed && std::memchr(text.data(), '#', text.size()) != nullptr) {
    blanked = text;
    if (blank_hash_comments(blanked)) input = blanked;
  }

  json::parse_options opt;
  opt.max_depth = MAX_DEPTH;
  opt.allow_invalid_utf8 = true;
  opt.allow_comments = relaxed;
  opt.allow_trailing_commas = relaxed;

  json::parser parser(json::storage_ptr(), opt);
  json::error_code ec;
  const std::size_t used = parser.write(input.data(), input.size(), ec);
  if (ec) _throw_json_error(ec.message() + " at byte offset " + std::to_string(used), path, text);
  json::value v = parser.release();
  if (v.is_null()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- in place

// Builds the tree of one text as Boost's parser does (objects keep their
// members in order, the last of duplicate keys wins in the first one's
// place), without Boost's value stack: that stack gathers a string which
// comes in parts (any string with an escape, a line feed of a crontab
// included) and then copies it into the tree, so a huge string was held two
// or three times at once. Here each string is built once, where it ends up,
// and a string that outgrows LARGE_STRING is given room, once, for all that
// the rest of the text could decode to, so it is never copied again while it
// grows; the pages it does not fill are never touched, and room it leaves
// more than half unused is given back when it ends.
class Builder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  // Texts from this size on are decoded here rather than by Boost's stack.
  static constexpr std::size_t LARGE_TEXT = std::size_t{1} << 20;
  // A string that outgrows this is given its room for the rest at once:
  // small enough that the buffers it grew through leave little behind.
  static constexpr std::size_t LARGE_STRING = std::size_t{64} << 10;

  // Bytes of the text from the piece being parsed to the end: no string can
  // still grow by more. Kept up to date by the caller.
  std::size_t unread = 0;

  json::value take() { return std::move(result_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(true); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(false); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) key_begin_ = key_chars_.size();  // the first part
    key_chars_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code&) {
    if (n == s.size()) key_begin_ = key_chars_.size();  // the key in one piece
    key_chars_.append(s.data(), s.size());
    keys_.push_back({key_begin_, key_chars_.size() - key_begin_});
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return append(str_, s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    append(str_, s);
    // Room given for the rest of the text that the string left more than
    // half unused goes back, at the cost of one copy of the string: then a
    // text of many large strings does not hold the rest of the text's size
    // once per string. The one string that fills a text keeps its room.
    if (str_.capacity() > LARGE_STRING && str_.capacity() - str_.size() > str_.size()) str_.shrink_to_fit();
    json::value v(std::move(str_));
    str_ = json::string();
    return put(std::move(v));
  }
  // A number cut between two pieces: Boost's parser computes its double
  // otherwise than from the literal in one piece, so the literal is kept
  // and parsed again whole, for the value a whole text gives: followed by a
  // blank unless it ended the text (the final call, nothing unread), since
  // a number that ends the input is computed otherwise too.
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    return put(json::value(i));
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    return put(json::value(u));
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    if (number_.empty()) return put(json::value(d));
    number_.append(s.data(), s.size());
    if (unread != 0) number_.push_back(' ');
    json::value whole = json::parse(number_, ec);
    number_.clear();
    return !ec && put(std::move(whole));
  }
  bool on_bool(bool b, json::error_code&) { return put(json::value(b)); }
  bool on_null(json::error_code&) { return put(json::value(nullptr)); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::string number_;  // the parts so far of a number cut between pieces

  // An open array or object: where its elements (and keys) begin on the
  // scratch stacks. Each container is made once, at its end, at its size.
  struct Frame {
    bool object;
    std::size_t values;
    std::size_t keys;
    std::size_t key_chars;
  };
  // A key: its place in key_chars_, where keys gather until their object ends.
  struct Key {
    std::size_t at;
    std::size_t size;
  };

  bool append(json::string& to, json::string_view s) {
    const std::size_t need = to.size() + s.size();
    if (need > to.capacity() && need > LARGE_STRING) to.reserve(std::min(to.size() + unread, json::string::max_size()));
    to.append(s);
    return true;
  }
  bool put(json::value&& v) {
    if (frames_.empty())
      result_ = std::move(v);
    else
      values_.push_back(std::move(v));
    return true;
  }
  bool open(bool object) {
    frames_.push_back(Frame{object, values_.size(), keys_.size(), key_chars_.size()});
    return true;
  }
  bool close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t n = values_.size() - f.values;
    json::value done;
    if (f.object) {
      json::object& o = done.emplace_object();
      o.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const Key& k = keys_[f.keys + i];
        o.insert_or_assign(json::string_view(key_chars_.data() + k.at, k.size), std::move(values_[f.values + i]));
      }
      keys_.resize(f.keys);
      key_chars_.resize(f.key_chars);
    } else {
      json::array& a = done.emplace_array();
      a.reserve(n);
      for (std::size_t i = f.values; i < values_.size(); ++i) a.emplace_back(std::move(values_[i]));
    }
    values_.resize(f.values);
    return put(std::move(done));
  }

  std::vector<Frame> frames_;
  std::vector<json::value> values_;
  std::vector<Key> keys_;
  std::string key_chars_;
  std::size_t key_begin_ = 0;
  json::string str_;
  json::value result_;
};

// The text is given to the parser in pieces of this size, so that the
// builder knows how much of it is still to come.
constexpr std::size_t PIECE = std::size_t{1} << 20;
// What a failed in-place decode keeps of the text for its error.
constexpr std::size_t ERROR_CONTENT = 256;

[[noreturn]] void throw_in_place_error(const json::error_code& ec, std::size_t at, std::optional<std::string_view> path,
                                       std::string_view text) {
  Exception::Params params;
  params.emplace_back("error", ec.message() + " at byte offset " + std::to_string(at));
  if (path) params.emplace_back("path", std::string(*path));
  params.emplace_back("content", std::string(text.substr(0, ERROR_CONTENT)));
  params.emplace_back("content_size", std::to_string(text.size()));
  throw Exception::JSONParseError(std::move(params));
}

std::optional<json::value> decode_in_place(json::string& text, std::optional<std::string_view> path,
                                           std::size_t builder_from, std::size_t piece_size) {
  if (has_unicode_escape_start(std::string_view(text.data(), text.size())))
    Unicode::replace_unicode_escapes_with_utf8(text);
  json::parse_options opt;
  opt.max_depth = MAX_DEPTH;
  opt.allow_invalid_utf8 = true;
  json::error_code ec;
  const std::string_view input(text.data(), text.size());
  if (input.size() < builder_from) {
    // Small enough that Boost's extra copies do not matter: its own parser
    // is the faster one.
    json::parser small(json::storage_ptr(), opt);
    const std::size_t used = small.write(input.data(), input.size(), ec);
    if (ec) throw_in_place_error(ec, used, path, input);
    json::value v = small.release();
    if (v.is_null()) return std::nullopt;
    return v;
  }
  json::basic_parser<Builder> parser(opt);
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t piece = std::min(std::max<std::size_t>(piece_size, 1), input.size() - at);
    parser.handler().unread = input.size() - at;
    const std::size_t used = parser.write_some(true, input.data() + at, piece, ec);
    if (!ec && used < piece) ec = json::error::extra_data;
    if (ec) throw_in_place_error(ec, at + used, path, input);
    at += used;
  }
  parser.handler().unread = 0;
  parser.write_some(false, nullptr, 0, ec);
  if (ec) throw_in_place_error(ec, at, path, input);
  json::value v = parser.handler().take();
  if (v.is_null()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- files

// Up to max bytes from the descriptor's position; stops quietly at end of
// file or at a read error. A large limit costs nothing for a short input.
std::string read_limited(int fd, std::size_t max) {
  std::string text;
  (void)Util::read_all(fd, text, max);
  return text;
}

std::string read_path(const std::string& path) {
  Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error(Carp::safe_longmess(Util::syserr("open", path, errno)));
  std::string text;
  LoadFile::ReadFast::read_all_fast(fd.get(), text);
  if (text.empty()) throw std::runtime_error(Carp::safe_longmess("Empty JSON file: " + path));
  if (fd.close() != 0) Debug::log_warn(Util::syserr("close", path, errno));
  return text;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// ------------------------------------------------------------- encoding

std::string Dump(const json::value& value) { return encode(value, false, false); }
std::string canonical_dump(const json::value& value) { return encode(value, false, true); }
std::string pretty_dump(const json::value& value) { return encode(value, true, false); }
std::string pretty_canonical_dump(const json::value& value) { return encode(value, true, true); }

std::string SafeDump(const json::value& value) {
  std::string text = Dump(value);
  if (text.find_first_of("<>") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')));
  for (char c : text) {
    // A "/" only ever stands inside a string in encoded output, and the
    // writer never escapes it, so "\/" is always a fresh escape.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// ------------------------------------------------------------- decoding

void _throw_json_error(std::string error, std::optional<std::string_view> path, const std::string& text) {
  Exception::Params params;
  params.emplace_back("error", std::move(error));
  if (path) params.emplace_back("path", std::string(*path));
  params.emplace_back("content", text);
  throw Exception::JSONParseError(std::move(params));
}

std::optional<json::value> Load(std::string& text, std::optional<std::string_view> path) {
  return decode(text, path, false);
}
std::optional<json::value> Load(json::string& text, std::optional<std::string_view> path) {
  return decode_in_place(text, path, Builder::LARGE_TEXT, PIECE);
}
std::optional<json::value> _load_in_place(json::string& text, std::optional<std::string_view> path,
                                          std::size_t builder_from, std::size_t piece) {
  return decode_in_place(text, path, builder_from, piece);
}
std::optional<json::value> LoadRelaxed(std::string& text, std::optional<std::string_view> path) {
  return decode(text, path, true);
}
std::optional<json::value> LoadNoSetUTF8(std::string& text, std::optional<std::string_view> path) {
  return decode(text, path, false);
}
std::optional<json::value> LoadNoSetUTF8Relaxed(std::string& text, std::optional<std::string_view> path) {
  return decode(text, path, true);
}

// ---------------------------------------------------------------- files

std::string FileArg::name() const { return handle_ ? "fd " + std::to_string(fd_) : path_; }

std::optional<json::value> _LoadFile(const FileArg& file, std::size_t max, int decode_utf8,
                                     std::optional<std::string_view> path, bool relaxed) {
  std::string text;
  if (file.is_handle()) {
    if (max != 0)
      text = read_limited(file.fd(), max);
    else
      LoadFile::ReadFast::read_all_fast(file.fd(), text);
  } else {
    text = read_path(file.path());
  }
  const std::string name = path ? std::string(*path) : file.name();
  if (decode_utf8 == DECODE_UTF8) {
    UTF8::Strict::_check(text);
    return relaxed ? LoadNoSetUTF8Relaxed(text, name) : LoadNoSetUTF8(text, name);
  }
  return relaxed ? LoadRelaxed(text, name) : Load(text, name);
}

std::optional<json::value> SafeLoadFile(const FileArg& file, std::optional<std::string_view> path, int decode) {
  return _LoadFile(file, MAX_LOAD_LENGTH, decode, path, false);
}
std::optional<json::value> LoadFile(const FileArg& file, std::optional<std::string_view> path, int decode) {
  return _LoadFile(file, MAX_LOAD_LENGTH_UNLIMITED, decode, path, false);
}
std::optional<json::value> LoadFileRelaxed(const FileArg& file, std::optional<std::string_view> path, int decode) {
  return _LoadFile(file, MAX_LOAD_LENGTH_UNLIMITED, decode, path, true);
}
std::optional<json::value> LoadFileNoSetUTF8(const FileArg& file, std::size_t max,
                                             std::optional<std::string_view> path) {
  return _LoadFile(file, max, DECODE_UTF8, path, false);
}

bool _dumpFile(const FileArg& destination, const json::value& value, bool pretty, bool canonical) {
  const std::string text = encode(value, pretty, canonical);
  if (destination.is_handle()) return Util::write_all(destination.fd(), text);
  Util::UniqueFd fd(::open(destination.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return false;
  if (!Util::write_all(fd.get(), text)) return false;
  return fd.close() == 0;
}

bool DumpFile(const FileArg& d, const json::value& v) { return _dumpFile(d, v, false, false); }
bool DumpFilePretty(const FileArg& d, const json::value& v) { return _dumpFile(d, v, true, false); }
bool DumpFileCanonical(const FileArg& d, const json::value& v) { return _dumpFile(d, v, false, true); }
bool DumpFilePrettyCanonical(const FileArg& d, const json::value& v) { return _dumpFile(d, v, true, true); }

// ---------------------------------------------------------------- other

bool looks_like_json(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == '[' || c == '{' || c == '"' || (c >= '0' && c <= '9');
}

bool looks_like_json(int fd) {
  std::string seen;
  for (;;) {
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("looks_like_json: " + Util::syserr("read", "", errno));
    if (got == 0) break;
    seen += c;
    if (!is_blank(c)) break;
  }
  const bool verdict = looks_like_json(seen);
  if (!seen.empty() && ::lseek(fd, -static_cast<off_t>(seen.size()), SEEK_CUR) < 0)
    throw std::runtime_error("looks_like_json: " + Util::syserr("lseek", "", errno));
  return verdict;
}

json::value true_() { return json::value(true); }
json::value false_() { return json::value(false); }

json::value to_bool(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return false_();
    case json::kind::bool_: return json::value(value.get_bool());
    case json::kind::int64: return json::value(value.get_int64() != 0);
    case json::kind::uint64: return json::value(value.get_uint64() != 0);
    case json::kind::double_: return json::value(value.get_double() != 0.0);
    case json::kind::string: {
      const std::string_view s = value.get_string();
      return json::value(!(s.empty() || s == "0" || s == "false"));
    }
    default: return true_();
  }
}

json::value to_bool(const std::optional<json::value>& value) { return value ? to_bool(*value) : false_(); }

}  // namespace Ostrel::JSON
