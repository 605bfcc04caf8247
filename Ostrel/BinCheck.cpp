/*
 * Answers a first argument with a version comparison or a memory report, and otherwise lets the
 * program go on. process picks the run; bincheck and basemem hand the real paths to their
 * underscored workers, which only append to a string, and then print that string. A version
 * mismatch travels as an exception, with errno carrying any open or read failure, so the steps in
 * between must leave errno alone.
 */
#include "Ostrel/BinCheck.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include "Ostrel/Destruct.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/ReadAll.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "Ostrel/Util/WriteAll.hpp"

namespace Ostrel::BinCheck {
namespace {

constexpr std::string_view kStatusPrefix = "/proc/";
constexpr std::string_view kStatusSuffix = "/status";
constexpr std::string_view kMemoryMarker = "VmRSS:";

// Every executable that links the self-check says so, which the global
// teardown test reads.
[[maybe_unused]] const bool kAnnounced = (Destruct::declare_bincheck_present(), true);

// The whole file, or nothing with errno set.
std::optional<std::string> read_file(const std::string& path) {
  Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  if (Util::read_all(fd.get(), text) != 0) return std::nullopt;
  return text;
}

std::string first_line(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = line.find_last_not_of(" \t\r");
  return std::string(line.substr(b, e - b + 1));
}

}  // namespace

std::optional<double> _version_number(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  double v = 0;
  // The fixed format takes no exponent and parsing stops at the first character that does not fit,
  // so "5e3" gives 5.
  auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

int _bincheck(const std::string& version_file, std::string& out) {
  std::optional<std::string> text = read_file(version_file);
  int err = text ? 0 : errno;
  std::optional<double> actual = text ? _version_number(*text) : std::nullopt;
  // actual is tested first because two empty optionals compare equal: a file without a number
  // would otherwise pass if the expected text had none either.
  if (actual && actual == _version_number(EXPECTED_VERSION)) {
    out += "bincheck ok\n";
    return 0;
  }
  out += "found version ";
  out += text ? first_line(*text) : std::string("none");
  out += '\n';
  // The fatal-error rule reports errno: the open or read error when the file
  // could not be read, else nothing in particular (status 255).
  errno = err;
  throw std::runtime_error("FAILED\n");
}

int _basemem(const std::string& status_file, std::string& out) {
  std::optional<std::string> text = read_file(status_file);
  // A status file that cannot be read adds no line, and the result is still 0.
  if (text) _basemem_text(*text, out);
  return 0;
}

void _basemem_text(std::string_view status, std::string& out) {
  std::string_view rest = status;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // npos + 1 wraps to 0, so without this case a last line lacking its newline would be scanned
    // forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find(kMemoryMarker) == std::string_view::npos) continue;
    size_t d = line.find_first_of("0123456789");
    if (d == std::string_view::npos) continue;
    size_t e = line.find_first_not_of("0123456789", d);
    out += "resident set (kB): ";
    // For "VmRSS:\t  1234 kB" d is 9 and e is 13, so four characters are copied; when the digits
    // end the line, e is npos and the rest is taken.
    out += line.substr(d, e == std::string_view::npos ? e : e - d);
    out += '\n';
  }
}

namespace {

// Writes text to standard output, keeping errno for the fatal-error rule.
void write_out(std::string_view text) {
  Util::ErrnoGuard keep;
  Util::write_all(STDOUT_FILENO, text);
}

}  // namespace

int bincheck() {
  std::string out;
  try {
    int status = _bincheck(std::string(RUNTIME_VERSION_FILE), out);
    write_out(out);
    return status;
  } catch (...) {
    // The report is printed before the error goes on, since out is destroyed as this frame
    // unwinds.
    write_out(out);
    throw;
  }
}

int basemem() {
  std::string path(kStatusPrefix);
  path += std::to_string(::getpid());
  path += kStatusSuffix;
  std::string out;
  int status = _basemem(path, out);
  write_out(out);
  return status;
}

std::optional<int> process(std::optional<std::string_view> arg) {
  if (!arg) return std::nullopt;
  if (*arg == CHECK_SWITCH) return bincheck();
  if (*arg == MEMORY_SWITCH) return basemem();
  return std::nullopt;
}

}  // namespace Ostrel::BinCheck
