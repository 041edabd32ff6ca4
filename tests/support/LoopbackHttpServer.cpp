// SPDX-License-Identifier: MIT
// The loopback test server's workings: one thread, poll, and plain sockets.
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

// The size check comes first because std::equal is given no end for b and would otherwise read
// past it. The casts keep bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives back a view into the caller's text, so the result must be copied before that text goes
// away, as ParseHead does.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Asks the kernel, because a socket bound to port 0 learns its real port only from getsockname.
uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on an ephemeral port.
int BindLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const sockaddr_in address = LoopbackAddress(0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved first, since close may overwrite it before the exception is built.
    const int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1");
  }
  return fd;
}

using Reply = LoopbackHttpServer::Reply;

Reply Make(std::string bytes, Reply::Then then) {
  Reply reply;
  reply.bytes = std::move(bytes);
  reply.then = then;
  return reply;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

}  // namespace

// The extra headers go in just before the blank line, so one without its own "\r\n" would run into
// it. Http(200, "ok") gives the status line, "Content-Length: 2", "Connection: close", a blank
// line and "ok".
Reply Reply::Http(int status, std::string_view body, std::string_view extraHeaders) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "Connection: close\r\n";
  bytes += extraHeaders;
  bytes += "\r\n";
  bytes += body;
  return Make(std::move(bytes), Then::Close);
}

Reply Reply::Raw(std::string bytes) {
  return Make(std::move(bytes), Then::Close);
}

Reply Reply::SendThenStall(std::string bytes) {
  return Make(std::move(bytes), Then::Stall);
}

// The first piece becomes `bytes` and the rest `later`: for "a", "b", "c" the server sends "a" at
// once and sleeps `gap` before "b" and again before "c". An empty list acts like Stall.
Reply Reply::Trickle(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Reply reply = Make(pieces.empty() ? std::string() : pieces.front(), Then::Stall);
  if (!pieces.empty()) reply.later.assign(pieces.begin() + 1, pieces.end());
  reply.gap = gap;
  return reply;
}

Reply Reply::Stall() {
  return Make({}, Then::Stall);
}

Reply Reply::CloseEarly() {
  return Make({}, Then::Close);
}

Reply Reply::Forward(uint16_t port) {
  Reply reply = Make({}, Then::Close);
  reply.forwardPort = port;
  return reply;
}

std::optional<std::string> LoopbackHttpServer::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualNoCase(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(Reply defaultReply) : m_default(std::move(defaultReply)) {
  m_listen = BindLoopback();
  if (listen(m_listen, 16) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    const int error = errno;
    close(m_listen);
    throw std::system_error(error, std::generic_category(), "listen");
  }
  m_port = BoundPort(m_listen);
  // Nothing reads this counter back, so after the destructor's single write it stays readable and
  // every later poll on it, in Run or WaitReadable, returns at once.
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    const int error = errno;
    close(m_listen);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  m_thread = std::thread([this] { Run(); });
}

// The thread must be joined before the descriptors are closed, because it polls both. A Trickle
// gap or a blocked send does not watch m_wake, so the join waits for those to end.
LoopbackHttpServer::~LoopbackHttpServer() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(m_wake, &one, sizeof one);
  m_thread.join();
  close(m_listen);
  close(m_wake);
}

void LoopbackHttpServer::SetDefault(Reply reply) {
  std::lock_guard lock(m_mutex);
  m_default = std::move(reply);
}

// Replies are handed out as complete requests are read, so a connection that closes before sending
// a whole request uses none up.
void LoopbackHttpServer::Enqueue(Reply reply) {
  std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(reply));
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackHttpServer::PieceTimes() const {
  std::lock_guard lock(m_mutex);
  return m_pieceTimes;
}

std::size_t LoopbackHttpServer::ConnectionCount() const {
  std::lock_guard lock(m_mutex);
  return m_accepted;
}

bool LoopbackHttpServer::WaitForRequests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The condition is tested before any waiting, so requests recorded before the call count too.
  return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

bool LoopbackHttpServer::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // This also holds before the first client has connected, so a test usually waits for its request
  // first.
  return m_changed.wait_for(lock, timeout, [&] { return m_open == 0; });
}

// The server thread's loop: each round polls the wake event, the listener and the held
// connections, drops held ones that have ended or run out of time, then accepts and serves at most
// one client. `held` belongs to this thread alone and needs no lock.
void LoopbackHttpServer::Run() {
  std::vector<Held> held;
  for (;;) {
    // Rebuilt each round with fixed places: 0 is the wake event, 1 the listener, and held[i] sits
    // at i + 2.
    std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}};
    // Stalled connections set no deadline, so with no closing ones poll waits without limit.
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    for (const Held& h : held) {
      fds.push_back({h.fd, POLLIN, 0});
      if (h.closing) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(h.until - now).count();
        // The cast rounds down, so one millisecond is added to keep poll from waking just before
        // the deadline and spinning: 1.4 ms left becomes a wait of 2.
        const int wait = static_cast<int>(std::max<long long>(left, 0) + 1);
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    // After an interrupted poll every revents is still 0, so the round only checks deadlines.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    std::vector<Held> kept;
    for (std::size_t i = 0; i < held.size(); ++i) {
      bool gone = false;
      if (fds[i + 2].revents != 0) {
        char buffer[4096];
        gone = recv(held[i].fd, buffer, sizeof buffer, 0) <= 0;  // unasked bytes are dropped
      }
      if (!gone && held[i].closing && Clock::now() >= held[i].until) gone = true;
      if (gone) {
        CloseClient(held[i].fd);
      } else {
        kept.push_back(held[i]);
      }
    }
    held = std::move(kept);

    if ((fds[1].revents & POLLIN) != 0) {
      // Accepting comes after the loop above, which needs `held` to match the entries in fds.
      const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        {
          std::lock_guard lock(m_mutex);
          ++m_accepted;
          ++m_open;
        }
        // Serve runs on this thread, so until it returns new clients wait in the listen backlog
        // and held connections are not looked at.
        if (std::optional<Held> h = Serve(client)) {
          held.push_back(*h);
        } else {
          CloseClient(client);
        }
      }
    }
  }
  for (const Held& h : held) CloseClient(h.fd);
}

// An empty result tells Run to close the client now; otherwise the descriptor moves into `held`.
std::optional<LoopbackHttpServer::Held> LoopbackHttpServer::Serve(int client) {
  // Bounds each blocked send to five seconds, so a client that stops reading makes SendAll fail
  // instead of holding the thread for good.
  const timeval sendLimit{5, 0};
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  Request request;
  if (!ReadRequest(client, &request)) return std::nullopt;
  Reply reply;
  {
    // The request is recorded and its reply taken under one lock. Once WaitForRequests sees the
    // request, a later Enqueue or SetDefault can only affect later ones.
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    if (m_queue.empty()) {
      reply = m_default;
    } else {
      reply = std::move(m_queue.front());
      m_queue.pop_front();
    }
  }
  m_changed.notify_all();

  if (reply.forwardPort != 0) {
    Relay(client, request, reply.forwardPort);
  } else if (!SendPieces(client, reply)) {
    return std::nullopt;
  }
  if (reply.then == Reply::Then::Stall) return Held{client, false, {}};
  // Closing our side first and waiting for the client's close keeps the kernel from
  // resetting the connection before the client has read the reply.
  shutdown(client, SHUT_WR);
  return Held{client, true, Clock::now() + std::chrono::seconds(2)};
}

// Must run exactly once per accepted connection, as it undoes Run's ++m_open. The descriptor is
// closed before the count drops, so WaitUntilIdle does not report a connection gone too early.
void LoopbackHttpServer::CloseClient(int fd) {
  close(fd);
  {
    std::lock_guard lock(m_mutex);
    --m_open;
  }
  m_changed.notify_all();
}

bool LoopbackHttpServer::WaitReadable(int fd, Clock::time_point until) const {
  for (;;) {
    // Worked out anew on each pass, so interruptions do not stretch the deadline. Less than a
    // whole millisecond left counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{m_wake, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[0].revents != 0) return false;
    return fds[1].revents != 0;
  }
}

bool LoopbackHttpServer::ReadRequest(int fd, Request* request) const {
  // One deadline covers head and body together, so a client sending slowly cannot extend it.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  std::string data;
  std::size_t end;
  auto readMore = [&] {
    // The size is tested before each read, so data can exceed 1 MiB by at most one buffer.
    if (data.size() > 1024 * 1024 || !WaitReadable(fd, until)) return false;
    char buffer[4096];
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(count));
    return true;
  };
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return false;
  }
  // `end` is where the blank line's four bytes begin: "GET / HTTP/1.0\r\n\r\n" has end 14 and an
  // 18-byte head.
  request->head = data.substr(0, end + 4);
  ParseHead(request);
  std::size_t length = 0;
  if (std::optional<std::string> value = request->Header("Content-Length")) {
    length = std::strtoul(value->c_str(), nullptr, 10);
  }
  while (data.size() < end + 4 + length) {
    if (!readMore()) return false;
  }
  request->body = data.substr(end + 4, length);
  return true;
}

void LoopbackHttpServer::ParseHead(Request* request) {
  std::string_view rest(request->head);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    if (line.empty()) break;
    if (first) {
      first = false;
      // Splitting at the first and last space keeps a target with spaces whole. "GET /a HTTP/1.1"
      // has a = 3 and b = 6, so the target is the 2 bytes from 4. With a single space only the
      // method is set.
      const std::size_t a = line.find(' ');
      const std::size_t b = line.rfind(' ');
      request->method = std::string(line.substr(0, a));
      if (a != std::string_view::npos && b > a) {
        request->target = std::string(line.substr(a + 1, b - a - 1));
        request->version = std::string(line.substr(b + 1));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request->headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(Trim(line.substr(colon + 1))));
  }
}

// Step 0 sends `bytes` and step i sends later[i - 1], so even an empty reply adds one entry to
// m_pieceTimes. The sleep happens outside the lock, leaving the test's queries free to run.
bool LoopbackHttpServer::SendPieces(int client, const Reply& reply) {
  for (std::size_t i = 0; i <= reply.later.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(reply.gap);
    {
      std::lock_guard lock(m_mutex);
      m_pieceTimes.push_back(Clock::now());
    }
    if (!SendAll(client, i == 0 ? reply.bytes : reply.later[i - 1])) return false;
  }
  return true;
}

bool LoopbackHttpServer::SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackHttpServer::Relay(int client, const Request& request, uint16_t port) const {
  static constexpr std::string_view kBadGateway =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0) {
    SendAll(client, kBadGateway);
    return;
  }
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(upstream);
    SendAll(client, kBadGateway);
    return;
  }
  const timeval sendLimit{5, 0};
  setsockopt(upstream, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

  std::string target = request.target;
  if (const std::size_t scheme = target.find("://"); scheme != std::string::npos) {
    const std::size_t path = target.find('/', scheme + 3);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  std::string head = request.method + " " + target + " " + request.version + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // These headers concern only the client's own connection. The "Connection: close" added below
    // asks upstream to close after its answer, which is how the relay loop learns of the end
    // without parsing any length.
    if (EqualNoCase(name, "Proxy-Connection") || EqualNoCase(name, "Connection") ||
        EqualNoCase(name, "Keep-Alive")) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  head += request.body;
  if (SendAll(upstream, head)) {
    // Ten seconds for the whole answer, not for each read. When they run out, the client keeps
    // what was relayed so far.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (WaitReadable(upstream, until)) {
      const ssize_t count = recv(upstream, buffer, sizeof buffer, 0);
      // The count is tested before the cast, so a failed recv never turns into a huge length.
      if (count <= 0 ||
          !SendAll(client, std::string_view(buffer, static_cast<std::size_t>(count)))) {
        break;
      }
    }
  }
  close(upstream);
}

LoopbackClosedPort::LoopbackClosedPort() : m_fd(BindLoopback()) {}

// Closing the socket gives the port back, so from here on another process may take it.
LoopbackClosedPort::~LoopbackClosedPort() {
  close(m_fd);
}

uint16_t LoopbackClosedPort::Port() const {
  return BoundPort(m_fd);
}
