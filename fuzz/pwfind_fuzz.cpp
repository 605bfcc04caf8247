// Fuzzes the chunked password-file search against a plain line-by-line
// reading of the same bytes: the search must return exactly the fields of
// the first line whose field holds the value, and never anything from a
// neighbouring line, whatever the file holds (NUL bytes, no line ending,
// lines of colons, too few fields). The same bytes then go through the
// password and shadow readers.
//
// Input: byte 0 chooses the field (low 3 bits) and case folding (bit 7);
// byte 1 the value's length; byte 2, when odd, puts a chunk border
// (byte 2 / 2 * 8) bytes into the file text by a filler line in front; then
// the value, then the file text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Logger.hpp"
#include "Ostrel/PwCache.hpp"
#include "Ostrel/PwCache/Find.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace Find = Ostrel::PwCache::Find;
namespace PC = Ostrel::PwCache;

namespace {

// The readers warn about missing shadow lines; nobody reads them here.
class QuietSink : public Ostrel::LogSink {
 public:
  void write(Ostrel::Severity, std::string_view) override {}
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split_all(std::string_view line) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t c = line.find(':', pos);
    if (c == std::string_view::npos) {
      parts.emplace_back(line.substr(pos));
      return parts;
    }
    parts.emplace_back(line.substr(pos, c - pos));
    pos = c + 1;
  }
}

// The first line whose field holds the value (field 0 also needs a colon
// after the name, as the search looks for "\n<name>:").
std::vector<std::string> reference(std::string_view file, int field, std::string_view value, bool lc) {
  if (value.find_first_of(Find::FORBIDDEN_IN_VALUES) != std::string_view::npos) return {};
  const std::string v = lc ? lower(value) : std::string(value);
  std::size_t pos = 0;
  while (pos <= file.size()) {
    std::size_t nl = file.find('\n', pos);
    if (nl == std::string_view::npos) nl = file.size();
    const std::string_view line = file.substr(pos, nl - pos);
    const std::vector<std::string> parts = split_all(line);
    if (parts.size() > static_cast<std::size_t>(field) && (field != 0 || parts.size() >= 2)) {
      const std::string& f = parts[static_cast<std::size_t>(field)];
      if ((lc ? lower(f) : f) == v) return Find::split_pw_line(line);
    }
    pos = nl + 1;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int field = data[0] & 7;
  const bool lc = (data[0] & 0x80) != 0;
  const std::size_t vlen = std::min<std::size_t>(data[1], size - 3);
  const bool filler = data[2] & 1;
  const std::size_t before_border = static_cast<std::size_t>(data[2] >> 1) * 8;
  const std::string_view value(reinterpret_cast<const char*>(data + 3), vlen);
  std::string file;
  if (filler) {
    file.assign(Find::PW_CHUNK_SIZE - before_border - 1, 'f');
    file += '\n';
  }
  file.append(reinterpret_cast<const char*>(data + 3 + vlen), size - 3 - vlen);

  Ostrel::Util::UniqueFd fd(::memfd_create("pwfind", MFD_CLOEXEC));
  if (!fd) abort();
  std::size_t off = 0;
  while (off < file.size()) {
    ssize_t w = ::write(fd.get(), file.data() + off, file.size() - off);
    if (w <= 0) abort();
    off += static_cast<std::size_t>(w);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) abort();

  const std::vector<std::string> got = Find::field_with_value_in_pw_file(fd.get(), field, value, lc);
  const std::vector<std::string> want = reference(file, field, value, lc);
  if (got != want) abort();

  // The readers on the same bytes as password and shadow file: the entry is
  // the line's fields in their places, and the shadow merge never crashes.
  static bool quiet = (Ostrel::logger().set_sink(std::make_shared<QuietSink>()), true);
  (void)quiet;
  if (!lc) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    const PC::Sources sources{.passwd_file = path.c_str(), .shadow_file = path.c_str(), .euid = 0};
    const std::optional<PC::PwEntry> e = PC::_getpwdata(value, field, 1, 2, true, sources);
    if (value.find_first_of(Find::FORBIDDEN_IN_VALUES) != std::string_view::npos) {
      if (e) abort();
    } else {
      if (!e || e->empty() != want.empty()) abort();
      if (!want.empty() && ((*e)[0] != want[0] || (want.size() > 5 && (*e)[7] != want[5]))) abort();
    }
  }
  return 0;
}
