// SPDX-License-Identifier: MIT
// A scriptable HTTP server on 127.0.0.1 for tests: records what it is asked, answers with
// scripted bytes, can stall, close early, or act as an HTTP proxy.
//
//   LoopbackHttpServer server;  // listens on 127.0.0.1:<ephemeral port> at once
//   server.Enqueue(LoopbackHttpServer::Reply::Http(200, "<p>12:34:56 UTC"));
//   HttpTimePageSource source("127.0.0.1", server.Port(), timeouts);
//   TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
//   EXPECT_EQ(server.Requests().at(0).target, "/cgi-bin/timer.pl");
//
// Connections: one request each. The server reads the request head (and a body of
// Content-Length bytes), records the request, then carries out the next queued Reply, or
// the default reply once the queue is empty. It serves one connection at a time on its own
// thread; a stalled or closing connection no longer holds it up. It closes each
// connection after its reply, except a stalled one, which stays open until the client
// lets go or the server is destroyed.
//
// Replies (all static makers of Reply):
//   Http(status, body, extraHeaders)  a whole answer (Content-Length, Connection: close);
//                                     extraHeaders are lines, each ending in "\r\n"
//   Raw(bytes)                        exactly these bytes, then close: cut or odd answers
//   SendThenStall(bytes)              these bytes, then silence on an open connection
//   Trickle(pieces, gap)              each piece `gap` after the one before, then silence
//                                     on an open connection; PieceTimes() says when each
//                                     piece went out
//   Stall()                           never a byte: the client waits until it gives up
//   CloseEarly()                      close without a byte
//   Forward(port)                     be an HTTP proxy: pass the request on to
//                                     127.0.0.1:port (target in origin form, with
//                                     "Connection: close") and relay its answer back
//
// As a proxy with scripted answers, point http_proxy at Origin(): the client then sends
// absolute-form targets ("http://time.invalid/cgi-bin/timer.pl"), recorded as they came.
// The server never connects anywhere but 127.0.0.1.
//
// LoopbackClosedPort: a port on 127.0.0.1 that refuses every connection while it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class LoopbackHttpServer {
 public:
  struct Reply {
    enum class Then { Close, Stall };
    std::string bytes;               // sent as they stand
    Then then = Then::Close;         // what follows the bytes
    uint16_t forwardPort = 0;        // non-zero: relay to 127.0.0.1:forwardPort instead
    std::vector<std::string> later;  // sent after `bytes`, each `gap` after the one before
    std::chrono::milliseconds gap{0};

    static Reply Http(int status, std::string_view body, std::string_view extraHeaders = {});
    static Reply Raw(std::string bytes);
    static Reply SendThenStall(std::string bytes);
    static Reply Trickle(std::vector<std::string> pieces, std::chrono::milliseconds gap);
    static Reply Stall();
    static Reply CloseEarly();
    static Reply Forward(uint16_t port);
  };

  struct Request {
    std::string method;
    std::string target;   // as sent: "/path" directly, "http://host/path" to a proxy
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string head;  // the raw head, up to and including the blank line
    std::string body;

    // The first header of that name (any case), if there is one.
    std::optional<std::string> Header(std::string_view name) const;
  };

  explicit LoopbackHttpServer(Reply defaultReply = Reply::Http(200, "ok"));
  ~LoopbackHttpServer();

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t Port() const { return m_port; }
  // "http://127.0.0.1:<port>", e.g. for http_proxy or a redirect target.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // The reply for every connection once the queue is empty.
  void SetDefault(Reply reply);
  // The reply for a coming connection; queued replies are used in order.
  void Enqueue(Reply reply);

  // Every request received so far, in order.
  std::vector<Request> Requests() const;
  // When each piece of every reply so far began to go out, in order: the moment before its
  // first byte was handed to the kernel.
  std::vector<std::chrono::steady_clock::time_point> PieceTimes() const;
  // Connections accepted so far, with or without a request.
  std::size_t ConnectionCount() const;
  // True once `count` requests have come in, false if the time ran out first.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // True once no client connection is open on the server's side (stalled ones included:
  // they close when the client lets go), false if the time ran out first.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    int fd;
    bool closing;             // our side has finished; waiting for the client's close
    Clock::time_point until;  // closing: give up waiting then
  };

  void Run();
  // Carries out one connection's reply; what stays open afterwards, if anything.
  std::optional<Held> Serve(int client);
  void CloseClient(int fd);
  // Waits until fd has something to read (or has closed); false on time-out or shut-down.
  bool WaitReadable(int fd, Clock::time_point until) const;
  bool ReadRequest(int fd, Request* request) const;
  static void ParseHead(Request* request);
  bool SendPieces(int client, const Reply& reply);
  static bool SendAll(int fd, std::string_view bytes);
  // The proxy's part: the request goes on to 127.0.0.1:port, its answer comes back.
  void Relay(int client, const Request& request, uint16_t port) const;

  int m_listen = -1;
  int m_wake = -1;
  uint16_t m_port = 0;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::deque<Reply> m_queue;
  Reply m_default;
  std::vector<Request> m_requests;
  std::vector<Clock::time_point> m_pieceTimes;
  std::size_t m_accepted = 0;
  std::size_t m_open = 0;

  std::thread m_thread;  // last: starts once everything above is in place
};

// A port on 127.0.0.1 that refuses connections for as long as the object lives (bound,
// never listening, so no one else can take it meanwhile).
class LoopbackClosedPort {
 public:
  LoopbackClosedPort();
  ~LoopbackClosedPort();
  LoopbackClosedPort(const LoopbackClosedPort&) = delete;
  LoopbackClosedPort& operator=(const LoopbackClosedPort&) = delete;

  uint16_t Port() const;

 private:
  int m_fd;
};
