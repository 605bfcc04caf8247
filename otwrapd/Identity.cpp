/*
 * Finds accounts in a passwd-format file and turns a root process into one of them for good. Both
 * lookups go through find_in with a different field number, and from_fields turns the entry's
 * fields into an Account or nothing. groups_of parses the group file, and its result feeds become,
 * which sets groups, gid and uid in that order and then has check_ids confirm the change. A throw
 * partway through become can leave some ids changed and others not.
 */
#include "otwrapd/Identity.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "Ostrel/PwCache/Find.hpp"
#include "Ostrel/Util/SysError.hpp"
#include "Ostrel/Util/UniqueFd.hpp"

namespace otwrapd {
namespace {

// Fields 0, 2 and 3 are the name, uid and gid. Fewer than four fields, an empty vector included,
// give no account.
std::optional<Account> from_fields(const std::vector<std::string>& f) {
  if (f.size() < 4) return std::nullopt;
  auto number = [](const std::string& t) -> std::optional<unsigned long> {
    unsigned long n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be a decimal number: "1000x" stops short of the end and "-1" does not
    // parse. The bound shuts out 4294967295, which as a 32-bit id equals -1, the value setresuid
    // takes as "leave unchanged".
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || n > 0xFFFFFFFEul) return std::nullopt;
    return n;
  };
  const std::optional<unsigned long> uid = number(f[2]), gid = number(f[3]);
  if (!uid || !gid || f[0].empty()) return std::nullopt;
  return Account{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid), f[0]};
}

std::optional<Account> find_in(std::string_view passwd_file, int field, std::string_view value) {
  const std::string path(passwd_file);
  Ostrel::Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) Ostrel::Util::throw_syserr("open", path, errno);
  std::optional<Account> a = from_fields(Ostrel::PwCache::Find::field_with_value_in_pw_file(fd.get(), field, value));
  return a;
}

void check_ids(uid_t uid, gid_t gid) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
    throw std::runtime_error(Ostrel::Util::syserr("getresuid", "", errno));
  // Real, effective and saved ids are all compared, because setuid without privilege changes just
  // the effective one, and a saved id left at 0 could be switched back to.
  if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid)
    throw std::runtime_error("the user and group ids did not all change");
  // Here success is the error. An account with uid 0 skips the test, since root can set uid 0
  // anyway.
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
    throw std::runtime_error("root could be taken back after setuid");
}

}  // namespace

std::optional<Account> account_of(uid_t uid, std::string_view passwd_file) {
  return find_in(passwd_file, 2, std::to_string(uid));
}

std::optional<Account> account_named(const std::string& name, std::string_view passwd_file) {
  if (name.empty()) return std::nullopt;
  return find_in(passwd_file, 0, name);
}

std::vector<gid_t> groups_of(const Account& a, std::string_view group_file) {
  std::vector<gid_t> groups{a.gid};
  const std::string path(group_file);
  Ostrel::Util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing group file leaves the account with its own gid; other open errors throw.
    if (errno == ENOENT) return groups;
    Ostrel::Util::throw_syserr("open", path, errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Ostrel::Util::throw_syserr("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // name:password:gid:member,member
    std::size_t c1 = line.find(':'), c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1),
                c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
    // In "adm:x:4:ann,bob" the colons are at 3, 5 and 7, so the gid text is "4" and the members
    // "ann,bob". A line with fewer than three colons is skipped.
    if (c3 == std::string_view::npos) continue;
    const std::string_view gid_text = line.substr(c2 + 1, c3 - c2 - 1);
    std::string_view members = line.substr(c3 + 1);
    bool member = false;
    while (!member && !members.empty()) {
      const std::size_t comma = members.find(',');
      // Whole names are compared, so "ann" does not match a member "joann".
      member = members.substr(0, comma) == a.name;
      members = comma == std::string_view::npos ? std::string_view() : members.substr(comma + 1);
    }
    if (!member) continue;
    unsigned long gid = 0;
    auto [p, ec] = std::from_chars(gid_text.data(), gid_text.data() + gid_text.size(), gid);
    // A bad gid drops this line alone, not the whole lookup.
    if (gid_text.empty() || ec != std::errc() || p != gid_text.data() + gid_text.size() || gid > 0xFFFFFFFEul) continue;
    if (std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) == groups.end())
      groups.push_back(static_cast<gid_t>(gid));
  }
  return groups;
}

void become(const Account& a) { become(a, groups_of(a)); }

void become(const Account& a, const std::vector<gid_t>& groups) {
  // Groups and gid go first: once setuid has left root, the process no longer has the privilege to
  // change them.
  if (::setgroups(groups.size(), groups.data()) != 0)
    throw std::runtime_error(Ostrel::Util::syserr("setgroups", a.name, errno));
  if (::setgid(a.gid) != 0) throw std::runtime_error(Ostrel::Util::syserr("setgid", std::to_string(a.gid), errno));
  if (::setuid(a.uid) != 0) throw std::runtime_error(Ostrel::Util::syserr("setuid", std::to_string(a.uid), errno));
  check_ids(a.uid, a.gid);
  // setuid from root already clears it; say so explicitly, since a dumpable
  // process could be traced by the caller while it still holds root's files.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw std::runtime_error(Ostrel::Util::syserr("prctl", "", errno));
}

void become_nobody() {
  constexpr uid_t nobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
    throw std::runtime_error(Ostrel::Util::syserr("setuid", "65534", errno));
  check_ids(nobody, nobody);
}

}  // namespace otwrapd
