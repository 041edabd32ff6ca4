// SPDX-License-Identifier: MIT
// Giving up root after the port is bound, and raising the open-file limit so that
// many thousands of clients can be held at once.
#include "timed/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/ErrorText.h"

unsigned long RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

bool DropPrivileges(const std::string& user, std::string* error) {
  if (::geteuid() != 0) return true;

  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int lookup = 0;
  while ((lookup = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (lookup != 0) return fail("cannot look up user " + user + ": " + ErrorText(lookup));
  if (!found) return fail("no such user: " + user);
  if (entry.pw_uid == 0) return fail("will not run as root: user " + user + " has uid 0");

  const uid_t uid = entry.pw_uid;
  const gid_t gid = entry.pw_gid;
  // Groups first: once the user is changed, the groups can no longer be.
  if (::setgroups(1, &gid) != 0)
    return fail("cannot set the groups of " + user + ": " + ErrorText(errno));
  if (::setgid(gid) != 0) return fail("cannot set the group of " + user + ": " + ErrorText(errno));
  if (::setuid(uid) != 0) return fail("cannot become " + user + ": " + ErrorText(errno));
  if (::setuid(0) == 0 || ::geteuid() == 0 || ::getegid() != gid)
    return fail("root could be regained after becoming " + user);
  return true;
}
