// SPDX-License-Identifier: MIT
// A tiny HTTP client on raw loopback sockets for the service's tests: it sends
// exactly the bytes a test gives and records when the answer arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace rawhttp {

// Owns a client socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : m_fd(fd) {}
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

inline timespec RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

inline double Seconds(const timespec& t) {
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A timespec as a count since 1970, exact, to compare with the service's instants.
inline std::chrono::nanoseconds Instant(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

inline double Fraction(const timespec& t) {
  return t.tv_nsec / 1e9;
}

// Sleeps until the next instant whose fractional second is fraction (at least 20 ms
// from now).
inline void SleepUntilFraction(double fraction) {
  double wait = fraction - Fraction(RealNow());
  if (wait <= 0.02) wait += 1.0;
  const long long ns = static_cast<long long>(wait * 1e9);
  timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Connects to 127.0.0.1:port (blocking) from the loopback address from (any by
// default). Invalid on failure.
inline Socket Connect(uint16_t port, const char* from = nullptr) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return socket;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Socket();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Socket();
  return socket;
}

// Whether the server closed socket within timeoutMs (bytes it sent are dropped).
inline bool ClosedWithin(const Socket& socket, int timeoutMs) {
  const double end = Seconds(RealNow()) + timeoutMs / 1000.0;
  for (;;) {
    const int left = static_cast<int>((end - Seconds(RealNow())) * 1000);
    if (left <= 0) return false;
    pollfd ready{socket.Get(), POLLIN, 0};
    if (::poll(&ready, 1, left) <= 0) continue;
    char buffer[4096];
    if (::recv(socket.Get(), buffer, sizeof buffer, 0) <= 0) return true;
  }
}

inline bool SendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

struct Answer {
  bool complete = false;  // a whole answer arrived (head, and body by its length)
  bool closed = false;    // the server closed the connection (or reset it)
  int status = 0;
  std::string head;  // status line and headers, up to the blank line
  std::string body;
  timespec firstByte{};  // CLOCK_REALTIME when the first byte arrived
};

// The value of header name in head, "" when absent.
inline std::string Header(const std::string& head, std::string_view name) {
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view text(head.data() + start,
                                (end == std::string::npos ? head.size() : end) - start);
    const size_t colon = text.find(':');
    if (colon == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return {};
}

// Reads one answer, for at most timeoutMs. noBody: the request was HEAD.
inline Answer Read(const Socket& socket, int timeoutMs, bool noBody = false) {
  Answer answer;
  std::string data;
  const double end = Seconds(RealNow()) + timeoutMs / 1000.0;
  size_t headEnd = std::string::npos;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        answer.head = data.substr(0, headEnd);
        answer.status = std::atoi(answer.head.c_str() + std::min<size_t>(9, answer.head.size()));
      }
    }
    if (headEnd != std::string::npos) {
      const std::string length = Header(answer.head, "Content-Length");
      const size_t want = noBody || length.empty() ? 0 : std::stoul(length);
      if (data.size() >= headEnd + 4 + want && (noBody || !length.empty())) {
        answer.body = data.substr(headEnd + 4, want);
        answer.complete = true;
        return answer;
      }
    }
    const int left = static_cast<int>((end - Seconds(RealNow())) * 1000);
    if (left <= 0) return answer;
    pollfd ready{socket.Get(), POLLIN, 0};
    if (::poll(&ready, 1, left) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      answer.closed = true;
      if (headEnd != std::string::npos && Header(answer.head, "Content-Length").empty()) {
        answer.body = data.substr(headEnd + 4);
        answer.complete = true;
      }
      return answer;
    }
    if (data.empty()) answer.firstByte = RealNow();
    data.append(buffer, static_cast<size_t>(got));
  }
}

// Everything the server sends until it closes, for at most timeoutMs, or until it has
// sent nothing for silenceMs (when not negative); *closed tells whether it closed.
inline std::string ReadUntilClosed(const Socket& socket, int timeoutMs, bool* closed,
                                   int silenceMs = -1) {
  std::string data;
  *closed = false;
  const double end = Seconds(RealNow()) + timeoutMs / 1000.0;
  for (;;) {
    const int left = static_cast<int>((end - Seconds(RealNow())) * 1000);
    if (left <= 0) return data;
    pollfd ready{socket.Get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, silenceMs < 0 ? left : std::min(left, silenceMs));
    if (polled == 0 && silenceMs >= 0) return data;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      *closed = true;
      return data;
    }
    data.append(buffer, static_cast<size_t>(got));
  }
}

// Connects, sends request and reads the answer.
inline Answer Exchange(uint16_t port, std::string_view request, int timeoutMs = 5000) {
  const Socket socket = Connect(port);
  if (!socket.Valid() || !SendAll(socket, request)) return {};
  return Read(socket, timeoutMs, request.starts_with("HEAD "));
}

inline std::string Get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Pendrel\r\n\r\n";
}

}  // namespace rawhttp
