// The search keeps one buffer: a line feed, then whatever the last chunk
// left after its last line feed, then the new chunk. Only the complete lines
// (everything before the last line feed) are searched; the incomplete rest
// stays for the next pass, so a line is never split between two searches and
// every line, the first one included, is preceded by a line feed.
//
// For the login name (field 0) the needle is "\n<value>:", which can only
// match at the start of a line. For any other field it is ":<value>", and an
// occurrence counts only when the colons between the line's start and it
// put it in the right field and the value is followed by the end of the
// field. A value never holds a colon or a line feed, so occurrences cannot
// overlap and no match can reach into a neighbouring line.
#include "Ostrel/PwCache/Find.hpp"

#include <string.h>

#include <algorithm>
#include <optional>

#include "Ostrel/LoadFile/ReadFast.hpp"

namespace Ostrel::PwCache::Find {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool ends_field(char c) { return c == ':' || c == '\n'; }

// Searches text (which starts with a line feed) for the needle; returns the
// matching line, or nothing. hay is the text to search (the
// lower-cased copy under lc_flag), text the original bytes at the same
// offsets.
std::optional<std::string_view> find_line(std::string_view hay, std::string_view text, int field, std::string_view needle) {
  const char* base = hay.data();
  const std::size_t len = hay.size();
  std::size_t from = 0;
  while (from < len) {
    const void* hit = ::memmem(base + from, len - from, needle.data(), needle.size());
    if (!hit) return std::nullopt;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const std::size_t after = p + needle.size();
    std::size_t start;
    bool match;
    if (field == 0) {
      start = p + 1;
      match = true;
    } else {
      // The text starts with a line feed and p > 0 (the needle starts with a colon).
      const void* nl = ::memrchr(base, '\n', p);
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      const auto colons = std::count(base + start, base + p + 1, ':');
      match = colons == field && (after == len || ends_field(base[after]));
    }
    if (match) {
      const void* nl = after < len ? ::memchr(base + after, '\n', len - after) : nullptr;
      const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : len;
      return text.substr(start, end - start);
    }
    from = after;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_pw_line(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t colon = line.find(':', pos);
    if (colon == std::string_view::npos) {
      fields.emplace_back(line.substr(pos));
      break;
    }
    fields.emplace_back(line.substr(pos, colon - pos));
    pos = colon + 1;
  }
  while (!fields.empty() && fields.back().empty()) fields.pop_back();
  return fields;
}

std::vector<std::string> field_with_value_in_pw_file(int fd, int field, std::string_view value, bool lc_flag) {
  if (value.find_first_of(FORBIDDEN_IN_VALUES) != std::string_view::npos) return {};
  std::string needle;
  if (field == 0) {
    needle.reserve(value.size() + 2);
    needle += '\n';
    needle += value;
    needle += ':';
  } else {
    needle.reserve(value.size() + 1);
    needle += ':';
    needle += value;
  }
  if (lc_flag) needle = lowered(needle);

  // No reserve: a small file is then read through the reader's scratch
  // buffer instead of zero-filling a whole chunk of fresh pages first.
  std::string buffer(1, '\n');
  for (;;) {
    const std::size_t n = LoadFile::ReadFast::read_fast(fd, buffer, PW_CHUNK_SIZE, buffer.size());
    if (n == 0 && buffer.size() <= 1) return {};
    std::size_t text_len = buffer.size();
    if (n > 0) {
      // There is always a line feed: the buffer starts with one.
      const void* last = ::memrchr(buffer.data(), '\n', buffer.size());
      text_len = static_cast<std::size_t>(static_cast<const char*>(last) - buffer.data());
    }
    if (text_len > 0) {
      const std::string_view text(buffer.data(), text_len);
      std::string lower;
      if (lc_flag) lower = lowered(text);
      const auto line = find_line(lc_flag ? std::string_view(lower) : text, text, field, needle);
      if (line) return split_pw_line(*line);
    }
    if (n == 0) return {};
    buffer.erase(0, text_len);
  }
}

}  // namespace Ostrel::PwCache::Find
