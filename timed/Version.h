// The version of horvane-timed, as the build names it.
#pragma once

// "1.0" and the like: the project's version, set in one place by the build.
extern const char* const kTimedVersion;
