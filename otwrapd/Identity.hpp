// The caller's account and the one-way step from root to it. The serving
// process becomes the caller before it reads a byte of the request, so
// everything it does with those bytes is done with the caller's own rights.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otwrapd {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name{};
};

// Accounts come from the account files themselves, as the command reads
// them: a static program that loaded glibc's other name-service modules
// would carry a second C library into every process it forks, and those
// modules do not survive a fork.
inline constexpr std::string_view PASSWD_FILE = "/etc/passwd";
inline constexpr std::string_view GROUP_FILE = "/etc/group";

// The password entry of uid / of name, or nothing (throws SysError when the
// file cannot be read).
std::optional<Account> account_of(uid_t uid, std::string_view passwd_file = PASSWD_FILE);
std::optional<Account> account_named(const std::string& name, std::string_view passwd_file = PASSWD_FILE);

// The account's groups as initgroups(3) makes them from the group file: its
// own gid, then every group that lists the name as a member.
std::vector<gid_t> groups_of(const Account& account, std::string_view group_file = GROUP_FILE);

// The account's groups (setgroups, as initgroups does), setgid, setuid, then
// checks that every user and group id is the account's and that root cannot
// be taken back. Throws runtime_error on any failure; the caller must then
// end the process.
void become(const Account& account);
// The same with the groups already read (groups_of).
void become(const Account& account, const std::vector<gid_t>& groups);

// The same to uid and gid 65534 with no supplementary groups, for a process
// that must only hold a connection open.
void become_nobody();

}  // namespace otwrapd
