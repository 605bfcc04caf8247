#include "otwrapd/Identity.hpp"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "Ostrel/Util/SysError.hpp"

namespace otwrapd {
namespace {

std::optional<Account> from_entry(int rc, struct passwd* found, std::string_view what) {
  if (found) return Account{found->pw_uid, found->pw_gid, found->pw_name};
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::nullopt;
  Ostrel::Util::throw_syserr("getpwent", what, rc);
}

void check_ids(uid_t uid, gid_t gid) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
    throw std::runtime_error(Ostrel::Util::syserr("getresuid", "", errno));
  if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid)
    throw std::runtime_error("the user and group ids did not all change");
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
    throw std::runtime_error("root could be taken back after setuid");
}

}  // namespace

std::optional<Account> account_of(uid_t uid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return from_entry(rc, found, std::to_string(uid));
}

std::optional<Account> account_named(const std::string& name) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return from_entry(rc, found, name);
}

void become(const Account& a) {
  if (::initgroups(a.name.c_str(), a.gid) != 0) throw std::runtime_error(Ostrel::Util::syserr("initgroups", a.name, errno));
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

void warm_up_name_service() {
  (void)account_of(0);
  gid_t groups[8];
  int n = 8;
  (void)::getgrouplist("root", 0, groups, &n);
}

}  // namespace otwrapd
