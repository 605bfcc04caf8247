/*
 * Tells the two crontab programs apart and interprets their words. detect_kind asks the program
 * for its version through probe, which runs it in a child process, then checks that the file's
 * mode bits fit the kind that answered. The text functions take the kind as a parameter and keep
 * no state; says_no_crontab first passes the words through without_notices, so a notice cannot
 * hide the answer.
 */
#include "otwrapd/Kind.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Ostrel/Util/SysError.hpp"
#include "otwrapd/Identity.hpp"
#include "otwrapd/Process.hpp"
#include "otwrapd/SystemCrontab.hpp"

namespace otwrapd {
namespace {

constexpr KindRules kDebian{"debian", "/var/spool/cron/crontabs", 3, "tmp.", false};
constexpr KindRules kCronie{"cronie", "/var/spool/cron", 0, "#tmp.", true};

constexpr std::string_view kBackupNotice =
    "Could not find environment variable XDG_CACHE_HOME or HOME to save the backup\n";

struct Probe {
  int wait_status = 0;
  bool timed_out = false;
  std::string output{};
};

// `program -V` in a child that became nobody; what it answered.
Probe probe(const std::string& program, const Account& nobody, int timeout_ms) {
  // The switch to nobody cannot be undone, so it happens in a child and the calling process keeps
  // its own ids. The child gets 1000 ms more than the crontab run, so that the inner timeout can
  // expire first and still be reported.
  const std::optional<ChildReport> report = run_in_child(
      [&] {
        become(nobody, {nobody.gid});
        CrontabRun r = run_crontab(program, {"-V"}, "", timeout_ms);
        return ChildReport{r.wait_status, r.timed_out ? 1 : 0, std::move(r.output)};
      },
      CRONTAB_OUTPUT_LIMIT, timeout_ms + 1000);
  // No report from the child is treated as a timeout, so neither kind can be matched.
  if (!report) return {0, true, {}};
  return {report->first, report->second != 0, report->text};
}

// The wait status is looked at only when the run ended in time.
bool exited(const Probe& p, int code) {
  return !p.timed_out && WIFEXITED(p.wait_status) && WEXITSTATUS(p.wait_status) == code;
}

}  // namespace

const KindRules& rules_of(CrontabKind kind) { return kind == CrontabKind::Cronie ? kCronie : kDebian; }

std::optional<CrontabKind> kind_named(std::string_view name) {
  if (name == kDebian.name) return CrontabKind::Debian;
  if (name == kCronie.name) return CrontabKind::Cronie;
  return std::nullopt;
}

Detection detect_kind(const std::string& program, int timeout_ms) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0)
    return {std::nullopt, "the system crontab " + Ostrel::Util::syserr("stat", program, errno)};
  // Both programs look the caller up before they read their options.
  const std::optional<Account> nobody = account_named("nobody");
  // A nobody entry with uid 0 is refused too, since the probe would then run as root.
  if (!nobody || nobody->uid == 0)
    return {std::nullopt, "no account nobody to ask the system crontab which it is: give --system-crontab-kind"};
  Probe p;
  try {
    p = probe(program, *nobody, timeout_ms);
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("cannot probe the system crontab: ") + e.what()};
  }
  const std::string_view said(p.output);
  const bool setuid_root = (st.st_mode & S_ISUID) && st.st_uid == 0;
  // The group execute bit is needed as well: on Linux, set-group-ID without it does not make the
  // program run with the file's group.
  const bool setgid = (st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP);
  const std::string where = "the system crontab " + program;
  // The answer picks the kind and the mode bits only confirm it, so a recognised program lacking
  // its bit gets a more exact reason than an unknown one.
  if (exited(p, 0) && said.starts_with("cronie ")) {
    if (!setuid_root)
      return {std::nullopt, where + " is cronie but not set-user-ID root, so it cannot write its spool"};
    return {CrontabKind::Cronie, {}};
  }
  // Debian's refuses the unknown option with its usage.
  if (!exited(p, 0) && !p.timed_out && said.find("usage error: unrecognized option") != std::string_view::npos) {
    if (!setgid) return {std::nullopt, where + " is Debian's but not set-group-ID, so it cannot write its spool"};
    return {CrontabKind::Debian, {}};
  }
  return {std::nullopt, where + " is neither Debian's crontab nor cronie (its answer to -V is neither's" +
                            (p.timed_out ? ": it did not end" : "") + "); give --system-crontab-kind"};
}

// cronie says "no crontab for NAME" only when it has a home to keep a backup
// in; without one, as the daemon runs it, it names the file it could not
// remove.
bool says_no_crontab(CrontabKind kind, std::string_view words, std::string_view user) {
  const std::string said = without_notices(kind, std::string(words));
  if (kind == CrontabKind::Debian) return said == "no crontab for " + std::string(user) + "\n";
  // cronie names the file it could not remove, in its compiled-in spool.
  const std::string tail = "/" + std::string(user) + ": No such file or directory\n";
  // The first line feed must be the last byte, so the message has to be a single line. For user
  // ann, "/var/spool/cron/ann: No such file or directory" with its line feed passes, while further
  // lines before it fail. The slash in the tail keeps "joann" from matching "ann".
  return said.ends_with(tail) && said.find('\n') == said.size() - 1;
}

bool says_spool_unwritable(CrontabKind kind, std::string_view words) {
  // strerror(ENOSPC) under LC_ALL=C.
  if (words.find("No space left on device") != std::string_view::npos) return true;
  // This wording counts for cronie alone; the disk-full text above counts for both kinds.
  return kind == CrontabKind::Cronie && words.find("error while writing new crontab to ") != std::string_view::npos;
}

std::string without_notices(CrontabKind kind, std::string words) {
  if (kind != CrontabKind::Cronie) return words;
  for (std::size_t at = 0; (at = words.find(kBackupNotice, at)) != std::string::npos;) {
    // The notice is removed only at the start of a line; inside a line it stays and the search
    // moves past it. After an erase the position stays put, so a second notice directly behind the
    // first is found as well.
    if (at == 0 || words[at - 1] == '\n')
      words.erase(at, kBackupNotice.size());
    else
      at += kBackupNotice.size();
  }
  return words;
}

}  // namespace otwrapd
