// How close SET sets the clock to the true time: SET run against our time service
// and against a plain server that answers at once with a truncated stamp, with the
// real fetch, the real typing pace and a clock back end that only records. Prints
// the error of the time set against the true time at the clock call, for SET as
// built and for the uncompensated rule (the stamp's time of day as it stands).
//
//   set_accuracy_bench [--runs N] [--no-typing]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ClockBackend.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "sync/HttpTimePageSource.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "sync/TimeCommands.h"
#include "timed/Listener.h"
#include "timed/TimeService.h"
#include "sync/ProgressLog.h"

namespace {

using namespace std::chrono;

RealtimeInstant TrueNow() {
  return time_point_cast<microseconds>(system_clock::now());
}

struct Recorder final : IClockBackend {
  std::optional<RealtimeInstant> target, trueTime;
  bool SetRealtime(RealtimeInstant t) override {
    trueTime = TrueNow();
    target = t;
    return true;
  }
};

// The device clock as SET sees it: real readings, changes recorded only.
struct BenchClock final : IClock {
  Recorder recorder;
  SystemClock clock{recorder};
  SYSTEMTIME lastReading;
  void GetLocalTime(SYSTEMTIME* st) override {
    clock.GetLocalTime(st);
    lastReading = *st;
  }
  bool SetLocalTime(const SYSTEMTIME* st) override { return clock.SetLocalTime(st); }
  nanoseconds MonotonicNow() override { return clock.MonotonicNow(); }
};

struct CapturingSource final : ITimePageSource {
  HttpTimePageSource inner;
  std::u16string lastPage;
  explicit CapturingSource(uint16_t port) : inner("127.0.0.1", port) {}
  TimePage FetchTimePage(int32_t accessType) override {
    TimePage page = inner.FetchTimePage(accessType);
    lastPage = page.text;
    return page;
  }
  std::u16string HostName() const override { return inner.HostName(); }
};

// Waits as the log types, without a window.
struct PacedLog final : ILog {
  bool typing = true;
  void Clear() override {}
  void AppendLog(std::u16string message) override {
    if (typing) SleepPause(ProgressLog::kTypingPause * static_cast<int64_t>(message.size()));
  }
};

// A server that answers every request at once with the current second, cut down to
// the whole second, as a plain time page would.
class PlainServer {
 public:
  PlainServer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0) {
      std::perror("plain server");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~PlainServer() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  uint16_t Port() const { return m_port; }

 private:
  void Serve() {
    while (!m_stop) {
      const int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      char body[64];
      std::snprintf(body, sizeof body, "<p>%02d:%02d:%02d UTC</p>", utc.tm_hour, utc.tm_min,
                    utc.tm_sec);
      char answer[256];
      const int n = std::snprintf(answer, sizeof answer,
                                  "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: "
                                  "close\r\n\r\n%s",
                                  std::strlen(body), body);
      (void)!write(c, answer, static_cast<size_t>(n));
      close(c);
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Errors {
  std::vector<double> built, uncompensated;  // milliseconds, positive = set ahead
};

Errors Measure(uint16_t port, int runs, bool typing) {
  Errors errors;
  SystemTimeZone zone;
  for (int i = 0; i < runs; ++i) {
    BenchClock clock;
    CapturingSource source(port);
    PacedLog log;
    log.typing = typing;
    TimeCommands(log, source, clock, zone).OnSet();
    if (!clock.recorder.target) {
      std::fprintf(stderr, "run %d: the clock was not set\n", i);
      continue;
    }
    const RealtimeInstant trueTime = *clock.recorder.trueTime;
    errors.built.push_back(duration<double, std::milli>(*clock.recorder.target - trueTime).count());

    // The uncompensated rule: the stamp's time of day on the reading's date, the
    // device's own milliseconds kept.
    SYSTEMTIME record = clock.lastReading;
    UtcToLocalClock(ParseStampClock(ExtractStamp(source.lastPage).stamp), &record, zone);
    Recorder plain;
    SystemClock(plain).SetLocalTime(&record);
    if (plain.target)
      errors.uncompensated.push_back(
          duration<double, std::milli>(*plain.target - trueTime).count());
  }
  return errors;
}

void Print(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("  %-16s no runs\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double largest = std::abs(ms.front()) > std::abs(ms.back()) ? ms.front() : ms.back();
  std::printf("  %-16s median %+9.1f ms   largest %+9.1f ms   (%zu runs)\n", name, median, largest,
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool typing = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-typing") == 0) {
      typing = false;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--no-typing]\n", argv[0]);
      return 2;
    }
  }

  std::string error;
  TimeService service;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  if (!listener.Valid() || !service.Start(std::move(listener), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  PlainServer plain;

  std::printf("Error of the time set against the true time at the clock call\n");
  std::printf("(positive: set ahead; %d runs each, typing %s)\n\n", runs, typing ? "on" : "off");
  const Errors ours = Measure(service.Port(), runs, typing);
  std::printf("(a) horvane-timed, answer at the middle of its second\n");
  Print("SET as built", ours.built);
  Print("uncompensated", ours.uncompensated);
  const Errors cut = Measure(plain.Port(), runs, typing);
  std::printf("(b) plain server, truncated stamp at once\n");
  Print("SET as built", cut.built);
  Print("uncompensated", cut.uncompensated);
  return 0;
}
