// Sets the real-time clock with clock_settime.
#include "platform/PosixClockBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

bool PosixClockBackend::SetRealtime(RealtimeInstant target) {
  using namespace std::chrono;
  const auto sinceEpoch = target.time_since_epoch();
  const seconds whole = floor<seconds>(sinceEpoch);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole.count());
  ts.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(sinceEpoch - whole).count());
  if (clock_settime(CLOCK_REALTIME, &ts) == 0) return true;
  const int error = errno;
  std::fprintf(stderr, "horvane: the clock was not set: clock_settime: %s\n", std::strerror(error));
  return false;
}
