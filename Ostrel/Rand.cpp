/*
 * Builds a candidate path from a template, a suffix and a short hash, then tries to claim it on
 * disk, with a new hash after each failure until one attempt succeeds or the counter runs out. The
 * hash input comes from a generator kept in a function-local static, which the first name made in
 * a process seeds. A replaceable hook can stand in for the hash. The remaining functions are thin
 * wrappers with default arguments, or hand out random bytes from another module, directly or as
 * JSON.
 */
#include "Ostrel/Rand.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include "Ostrel/Exception.hpp"
#include "Ostrel/Hash.hpp"
#include "Ostrel/Rand/Get.hpp"
#include "Ostrel/Util/ErrnoGuard.hpp"
#include "Ostrel/Util/SysError.hpp"

namespace Ostrel::Rand {

namespace {

// Returns a reference so that the setter can assign through it; the static is built on first use,
// whatever the initialization order of other globals.
std::function<std::string(std::size_t)>& trailer_hook() {
  static std::function<std::string(std::size_t)> hook;
  return hook;
}

// The generator, seeded from the kernel once per process: a forked child
// would otherwise repeat its parent's sequence.
std::mt19937_64& generator() {
  // The owner pid starts at 0, which no process gets from getpid, so the first call seeds. The pid
  // is recorded only after seeding, so a throw from getrandom leaves the next call to try again.
  static std::mt19937_64 gen;
  static pid_t seeded_for = 0;
  pid_t pid = getpid();
  if (seeded_for != pid) {
    std::array<std::uint32_t, 8> seed{};
    auto* p = reinterpret_cast<unsigned char*>(seed.data());
    std::size_t want = sizeof seed, got = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked; the loop resumes at the
    // first unfilled byte.
    while (got < want) {
      ssize_t n = getrandom(p + got, want - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        Ostrel::Util::throw_syserr("getrandom", "", errno);
      }
      got += static_cast<std::size_t>(n);
    }
    std::seed_seq seq(seed.begin(), seed.end());
    gen.seed(seq);
    seeded_for = pid;
  }
  return gen;
}

// The decimal digits of a fraction in [0, 1), without the leading "0.".
std::string fraction_digits() {
  // Keeps the top 53 bits, as many as a double holds exactly. The largest result, 1 - 2^-53,
  // prints as 0.99999999999999989 and does not round up to 1, so skipping two characters below
  // drops just "0.".
  double fraction = static_cast<double>(generator()() >> 11) * 0x1p-53;
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%.17f", fraction);
  return std::string(buf + 2, buf + len);
}

// Template and suffix joined, separators squeezed, the last component cut
// to its last MAX_STEM_COMPONENT characters, then the random part.
std::string make_name(std::string_view tmpl, std::string_view suffix) {
  // Squeezing also spans the join of the two parts: "/tmp//job/" and ".log" give "/tmp/job/.log",
  // whose last component is ".log".
  std::string name;
  name.reserve(tmpl.size() + suffix.size() + 1 + RANDOM_LENGTH);
  for (std::string_view part : {tmpl, suffix})
    for (char c : part)
      if (c != '/' || name.empty() || name.back() != '/') name += c;
  // A trailing separator makes no empty last component.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::size_t start = name.rfind('/');
  start = start == std::string::npos ? 0 : start + 1;
  // Cuts from the front, so the suffix survives: a component of 300 characters loses its first 54.
  if (name.size() - start > MAX_STEM_COMPONENT) name.erase(start, name.size() - start - MAX_STEM_COMPONENT);
  name += NAME_SEPARATOR;
  name += _rand_trailer(RANDOM_LENGTH);
  return name;
}

using Util::ErrnoGuard;

// The destructor restores the old mask on each way out of the scope, including an exception from
// make_name during a retry.
struct UmaskZero {
  mode_t old = ::umask(0);
  ~UmaskZero() { ::umask(old); }
};

}  // namespace

std::string _rand_trailer(std::size_t n) {
  // A hook result longer than n is cut; a shorter one is passed on as it is.
  if (auto& hook = trailer_hook()) return hook(n).substr(0, n);
  std::string text = fraction_digits();
  text += ':';
  text += std::to_string(getpid());
  text += ':';
  text += std::to_string(static_cast<long long>(std::time(nullptr)));
  char buf[16];
  // Only the low 32 bits of the hash are printed, always as 8 digits, so an n above 8 still yields
  // 8.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(Ostrel::Hash::get_fastest_hash(text)));
  return std::string(buf).substr(0, n);
}

void _set_trailer_hook(std::function<std::string(std::size_t)> hook) { trailer_hook() = std::move(hook); }

Entry get_tmp_file_by_name(std::string_view tmpl, std::string_view suffix, int type, int open_mode) {
  std::string sfx(suffix.empty() || suffix == "0" ? DEFAULT_SUFFIX : suffix);
  // front() needs a non-empty string, which the default chosen above ensures. "log" becomes
  // ".log".
  if (sfx.front() != NAME_SEPARATOR) sfx.insert(sfx.begin(), NAME_SEPARATOR);

  ErrnoGuard keep_errno;
  Entry entry{make_name(tmpl, sfx), {}};
  int last_error = 0;
  bool done = false;
  {
    UmaskZero umask_zero;
    for (int attempt = 1; attempt < MAX_TMPFILE_CREATE_ATTEMPTS; ++attempt) {
      if (attempt > 1) entry.name = make_name(tmpl, sfx);
      const char* name = entry.name.c_str();
      // Nothing is created in this mode. A taken name is recorded as EEXIST, so running out of
      // attempts reports the same error as a failed exclusive create.
      if (open_mode != DO_OPEN) {
        struct stat st;
        if (::stat(name, &st) != 0) {
          done = true;
          break;
        }
        last_error = EEXIST;
        continue;
      }
      if (type == TYPE_DIR) {
        done = ::mkdir(name, 0700) == 0;
      } else {
        int fd = ::open(name, WRONLY_CREAT_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        done = fd >= 0;
        if (done) entry.fd.reset(fd);
      }
      if (done) break;
      // Saved at once, because making the next name runs calls that may change errno. The reason
      // does not matter for retrying: a missing parent directory also uses up the attempts and is
      // then reported as ENOENT.
      last_error = errno;
    }
  }
  if (!done) {
    // The guard puts errno back as the exception leaves; the failure's own
    // reason is what the caller (main's exit status) must find there.
    keep_errno.saved = last_error;
    throw Exception::IO::TempCreateError({{"path", entry.name}, {"error", std::to_string(last_error)}});
  }
  return entry;
}

std::string get_tmp_file_by_name_value(std::string_view tmpl, std::string_view suffix, int type, int open_mode) {
  return get_tmp_file_by_name(tmpl, suffix, type, open_mode).name;
}

std::string get_tmp_dir_by_name(std::string_view tmpl, std::string_view suffix) {
  return get_tmp_file_by_name(tmpl, suffix, TYPE_DIR, DO_OPEN).name;
}

Entry gettmpfile() { return get_tmp_file_by_name(DEFAULT_TEMPLATE); }

std::string gettmpdir() { return get_tmp_dir_by_name(DEFAULT_TEMPLATE); }

std::string getranddata(std::size_t length) { return Ostrel::Rand::Get::getranddata(length); }

boost::json::object api2_getranddata(const boost::json::object& config) {
  // Stays 16 unless the value is a positive integer; zero, a negative number, a double or a string
  // such as "32" is ignored.
  std::size_t length = 16;
  if (auto* v = config.if_contains("length")) {
    if (v->is_int64() && v->as_int64() > 0)
      length = static_cast<std::size_t>(v->as_int64());
    else if (v->is_uint64() && v->as_uint64() > 0)
      length = static_cast<std::size_t>(v->as_uint64());
  }
  std::string data = Ostrel::Rand::Get::getranddata(length);
  boost::json::object out;
  out[RANDDATA_KEY] = boost::json::string_view(data);
  return out;
}

std::optional<boost::json::object> api2(std::string_view operation) {
  // The API table: one operation, copied on every call so that a caller's
  // change never reaches the table.
  if (operation == "getranddata") return boost::json::object{{"allow_demo", 1}};
  return std::nullopt;
}

}  // namespace Ostrel::Rand
