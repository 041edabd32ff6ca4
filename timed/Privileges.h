// SPDX-License-Identifier: MIT
// What the service gives up or raises at start: root and the open-file limit.
#pragma once

#include <sys/types.h>
#include <string>

// Raises the soft limit of open files to the hard limit. Returns the soft limit now
// in force (0 when it cannot be read).
unsigned long RaiseFileLimit();

// When running as root (effective uid 0), switches the whole process to user
// (supplementary groups, group, user, in that order) and checks that root cannot be
// regained; anything short of that is a failure. When not root, changes nothing and
// succeeds. On failure returns false with *error set.
bool DropPrivileges(const std::string& user, std::string* error);
