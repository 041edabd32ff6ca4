// SPDX-License-Identifier: MIT
// Chooses how this process sets the clock: by itself when it holds the capability,
// otherwise through timedated, which lets polkit ask the user. Works each change out
// from both clocks at the moment it is made, for either back end.
#include "platform/ClockBackend.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/PosixClockBackend.h"
#include "platform/TimedatedClockBackend.h"

namespace {

constexpr unsigned kCapSysTime = 25;  // bit of CAP_SYS_TIME in the capability sets
constexpr std::string_view kCapEff = "CapEff:";
constexpr int64_t kNsPerSecond = 1'000'000'000;

timespec Normalized(int64_t seconds, int64_t nanoseconds) {
  seconds += nanoseconds / kNsPerSecond;
  nanoseconds %= kNsPerSecond;
  if (nanoseconds < 0) {
    nanoseconds += kNsPerSecond;
    --seconds;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(nanoseconds);
  return t;
}

// To the nearest, not cut: a cut would set the clock half a microsecond behind on
// average.
int64_t RoundedMicroseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1'000'000 + (t.tv_nsec + 500) / 1000;
}

}  // namespace

timespec RealtimeChange::Target() const {
  return Normalized(int64_t{now.tv_sec} + shift.tv_sec, int64_t{now.tv_nsec} + shift.tv_nsec);
}

int64_t RealtimeChange::ShiftMicroseconds() const {
  return RoundedMicroseconds(shift);
}

int64_t RealtimeChange::TargetMicroseconds() const {
  return RoundedMicroseconds(Target());
}

RealtimeChange PlanRealtimeChange(RealtimeInstant target, std::chrono::nanoseconds heldAt) {
  using namespace std::chrono;
  RealtimeChange change;
  // Back to back: the pair says what the clock reads at one instant of the monotonic
  // clock, give or take the few tens of nanoseconds between the two readings.
  const nanoseconds monotonic = steady_clock::now().time_since_epoch();
  clock_gettime(CLOCK_REALTIME, &change.now);

  // Whole seconds apart from the rest: nanoseconds since 1970 would not reach the
  // last years a clock record can hold.
  const microseconds sinceEpoch = target.time_since_epoch();
  const seconds whole = floor<seconds>(sinceEpoch);
  const nanoseconds part = sinceEpoch - whole;
  const nanoseconds since = monotonic - heldAt;
  change.shift = Normalized(whole.count() - change.now.tv_sec,
                            part.count() + since.count() - change.now.tv_nsec);
  return change;
}

ClockBackendKind ChooseClockBackend(bool hasSetTimeCapability) {
  return hasSetTimeCapability ? ClockBackendKind::Posix : ClockBackendKind::Timedated;
}

bool StatusGrantsSetTime(std::string_view procStatus) {
  size_t at = 0;
  while (at < procStatus.size()) {
    size_t end = procStatus.find('\n', at);
    if (end == std::string_view::npos) end = procStatus.size();
    std::string_view line = procStatus.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kCapEff)) continue;
    line.remove_prefix(kCapEff.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t mask = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), mask, 16);
    if (ec != std::errc() || next == line.data()) return false;
    return (mask >> kCapSysTime) & 1;
  }
  return false;
}

bool ProcessHasSetTimeCapability() {
  std::ifstream status("/proc/self/status");
  const std::string text{std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>()};
  return StatusGrantsSetTime(text);
}

std::unique_ptr<IClockBackend> MakeClockBackend() {
  switch (ChooseClockBackend(ProcessHasSetTimeCapability())) {
    case ClockBackendKind::Posix:
      return std::make_unique<PosixClockBackend>();
    case ClockBackendKind::Timedated:
      break;
  }
  return std::make_unique<TimedatedClockBackend>();
}
