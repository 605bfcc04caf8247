/*
 * Counts lines per key in windows of one second that open with a key's first line, not on whole
 * clock seconds. admit opens a window and counts in it, due closes the windows that are over and
 * turns what they held back into summary lines, and next_due tells when due has something to say.
 */
#include "otwrapd/Budget.hpp"

namespace otwrapd {

namespace {
constexpr std::chrono::seconds SECOND{1};
}  // namespace

std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  // A comma goes in where a multiple of three digits is left: in 1234567 at i = 1 (six left) and i
  // = 4 (three left).
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Budget::summary(std::uint64_t key, const Second& s) {
  std::string line = key == NO_PASSWD ? "uids without a password entry: " : "uid=" + std::to_string(key) + ": ";
  line += grouped(s.more_refused) + " more refused, " + grouped(s.more_ok) + " more ok in the last second";
  return line;
}

bool Budget::admit(std::uint64_t key, bool ok, Clock::time_point now) {
  auto [it, fresh] = seconds_.try_emplace(key, Second{now});
  Second& s = it->second;
  if (!fresh && now - s.start >= SECOND) s = Second{now};  // due() has said what the old one left
  std::size_t& written = ok ? s.ok : s.refused;
  if (written < (ok ? OK_PER_SECOND : REFUSED_PER_SECOND)) {
    ++written;
    return true;
  }
  ++(ok ? s.more_ok : s.more_refused);
  return false;
}

std::vector<std::string> Budget::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = seconds_.begin(); it != seconds_.end();) {
    const Second& s = it->second;
    if (now - s.start < SECOND) {
      ++it;
      continue;
    }
    if (s.more_ok != 0 || s.more_refused != 0) lines.push_back(summary(it->first, s));
    it = seconds_.erase(it);
  }
  return lines;
}

// A window that held nothing back sets no time here; its entry stays in the map until a later
// due() erases it.
std::optional<Budget::Clock::time_point> Budget::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, s] : seconds_)
    if (s.more_ok != 0 || s.more_refused != 0)
      if (!next || s.start + SECOND < *next) next = s.start + SECOND;
  return next;
}

}  // namespace otwrapd
