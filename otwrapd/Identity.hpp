// The caller's account and the one-way step from root to it. The serving
// process becomes the caller before it reads a byte of the request, so
// everything it does with those bytes is done with the caller's own rights.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace otwrapd {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name{};
};

// The password entry of uid / of name, or nothing (throws SysError when the
// lookup itself fails).
std::optional<Account> account_of(uid_t uid);
std::optional<Account> account_named(const std::string& name);

// initgroups, setgid, setuid to the account, then checks that every user and
// group id is the account's and that root cannot be taken back. Throws
// runtime_error on any failure; the caller must then end the process.
void become(const Account& account);

// The same to uid and gid 65534 with no supplementary groups, for a process
// that must only hold a connection open.
void become_nobody();

// Loads the name-service modules once, so that processes forked later find
// them in memory instead of each loading them again.
void warm_up_name_service();

}  // namespace otwrapd
