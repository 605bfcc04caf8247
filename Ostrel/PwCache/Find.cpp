// The search keeps one window: a line feed, then whatever the last read
// left after its last line feed, then the new bytes (at most PW_CHUNK_SIZE
// per read). Only the complete lines (everything before the last line feed)
// are searched; the incomplete rest moves to the front for the next pass, so
// a line is never split between two searches and every line, the first one
// included, is preceded by a line feed. A line longer than the window grows
// it. The window is plain memory read into directly: no copy of the bytes,
// no zero-filling and, for the first window, no allocation.
//
// For the login name (field 0) the needle is "\n<value>:", which can only
// match at the start of a line. For any other field it is ":<value>", and an
// occurrence counts only when the colons between the line's start and it
// put it in the right field and the value is followed by the end of the
// field. A value never holds a colon or a line feed, so occurrences cannot
// overlap and no match can reach into a neighbouring line. The substring
// search is Scan's block scan; with lc_flag it folds case itself, so the
// text is never copied to be lower-cased.
#include "Ostrel/PwCache/Find.hpp"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "Ostrel/LoadFile/ReadFast.hpp"
#include "Ostrel/PwCache/Scan.hpp"

namespace Ostrel::PwCache::Find {

namespace {

bool ends_field(char c) { return c == ':' || c == '\n'; }

// Searches text (which starts with a line feed) for the needle; returns the
// matching line, or nothing.
std::optional<std::string_view> find_line(std::string_view text, int field, const Scan::Needle& needle) {
  const char* base = text.data();
  const std::size_t len = text.size();
  std::size_t from = 0;
  for (;;) {
    const std::size_t p = needle.find(base, len, from);
    if (p == Scan::npos) return std::nullopt;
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
}

// Room for a window's new bytes after a line or two carried over.
constexpr std::size_t WINDOW_ROOM = PW_CHUNK_SIZE + 4096;

// Window memory: not zero-filled (a small file touches only the pages its
// bytes fill), and aligned to a cache line so that the scan's blocks are.
// The first window of a search is a static one, so that a run's lookups
// allocate nothing (each search would otherwise map and unmap it afresh);
// only a window that has to grow, or a search while the static one is in
// use, takes memory from the heap.
constexpr std::align_val_t WINDOW_ALIGN{64};
alignas(64) char static_window[WINDOW_ROOM];
bool static_window_busy = false;

struct FreeWindow {
  void operator()(char* p) const {
    if (p == static_window)
      static_window_busy = false;
    else
      ::operator delete[](p, WINDOW_ALIGN);
  }
};
using Window = std::unique_ptr<char[], FreeWindow>;
Window new_window(std::size_t size) { return Window(static_cast<char*>(::operator new[](size, WINDOW_ALIGN))); }
Window first_window() {
  if (static_window_busy) return new_window(WINDOW_ROOM);
  static_window_busy = true;
  return Window(static_window);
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
  const Scan::Needle scan(needle, lc_flag);

  std::size_t room = WINDOW_ROOM;
  Window window = first_window();
  window[0] = '\n';
  std::size_t size = 1;
  for (;;) {
    if (room - size < PW_CHUNK_SIZE) {
      // The line being read is longer than the window.
      const std::size_t bigger = std::max(room * 2, size + PW_CHUNK_SIZE);
      Window grown = new_window(bigger);
      ::memcpy(grown.get(), window.get(), size);
      window = std::move(grown);
      room = bigger;
    }
    const std::size_t n = LoadFile::ReadFast::read_into(fd, window.get() + size, PW_CHUNK_SIZE);
    if (n == 0 && size <= 1) return {};
    std::size_t text_len = size + n;
    if (n > 0) {
      // The carried-over bytes hold no line feed but the first byte.
      const void* last = ::memrchr(window.get() + size, '\n', n);
      text_len = last ? static_cast<std::size_t>(static_cast<const char*>(last) - window.get()) : 0;
    }
    size += n;
    if (text_len > 0) {
      const auto line = find_line(std::string_view(window.get(), text_len), field, scan);
      if (line) return split_pw_line(*line);
    }
    if (n == 0) return {};
    ::memmove(window.get(), window.get() + text_len, size - text_len);
    size -= text_len;
  }
}

}  // namespace Ostrel::PwCache::Find
