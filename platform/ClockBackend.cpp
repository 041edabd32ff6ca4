// Chooses how this process sets the clock: by itself when it holds the capability,
// otherwise through timedated, which lets polkit ask the user.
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

}  // namespace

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
