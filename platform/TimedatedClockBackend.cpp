// SPDX-License-Identifier: MIT
// Asks timedated to move the clock. The change goes as an offset from now by default,
// so neither the bus nor the time the user spends in the authorization dialog makes
// the clock late: timedated applies the offset to its own clock when it takes the
// request and allows for the time its authorization check took. An absolute time is
// late by the bus's delay and by whatever timedated does before reading its clock.
#include "platform/TimedatedClockBackend.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/ErrorText.h"

namespace {

constexpr char kService[] = "org.freedesktop.timedate1";
constexpr char kObject[] = "/org/freedesktop/timedate1";
constexpr char kInterface[] = "org.freedesktop.timedate1";

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&m_error); }
  sd_bus_error* get() { return &m_error; }
  bool IsSet() const { return sd_bus_error_is_set(&m_error); }
  const char* Name() const { return m_error.name; }
  const char* Text() const { return m_error.message != nullptr ? m_error.message : ""; }

 private:
  sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

void ReportRefusal(const std::string& why) {
  std::fprintf(stderr, "horvane: the clock was not set: %s\n", why.c_str());
}

// The D-Bus error when the peer sent one, otherwise what the library said.
std::string Describe(const BusError& error, int result, const char* step) {
  if (error.IsSet()) return std::string(error.Name()) + ": " + error.Text();
  return std::string(step) + ": " + ErrorText(-result);
}

}  // namespace

TimedatedClockBackend::TimedatedClockBackend(ClockChangeForm form) : m_form(form) {}

bool TimedatedClockBackend::SetRealtime(RealtimeInstant target, std::chrono::nanoseconds heldAt) {
  sd_bus* rawBus = nullptr;
  int r = sd_bus_open_system(&rawBus);
  Bus bus(rawBus);
  if (r < 0) {
    ReportRefusal(std::string("cannot reach the system bus: ") + ErrorText(-r));
    return false;
  }
  // Lets polkit ask the user for a password instead of refusing outright.
  sd_bus_set_allow_interactive_authorization(bus.get(), 1);

  sd_bus_message* rawCall = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &rawCall, kService, kObject, kInterface, "SetTime");
  Message call(rawCall);
  if (r < 0) {
    ReportRefusal(std::string("cannot build the request: ") + ErrorText(-r));
    return false;
  }
  // Worked out last, just before the request goes.
  const RealtimeChange change = PlanRealtimeChange(target, heldAt);
  const bool relative = m_form == ClockChangeForm::Offset;
  const int64_t usec = relative ? change.ShiftMicroseconds() : change.TargetMicroseconds();
  r = sd_bus_message_append(call.get(), "xbb", usec, relative ? 1 : 0, 1 /* interactive */);
  if (r < 0) {
    ReportRefusal(std::string("cannot build the request: ") + ErrorText(-r));
    return false;
  }

  BusError error;
  sd_bus_message* rawReply = nullptr;
  const uint64_t timeoutUsec = std::chrono::microseconds(kCallTimeout).count();
  r = sd_bus_call(bus.get(), call.get(), timeoutUsec, error.get(), &rawReply);
  Message reply(rawReply);
  if (r < 0) {
    ReportRefusal(Describe(error, r, "SetTime"));
    return false;
  }
  return true;
}
