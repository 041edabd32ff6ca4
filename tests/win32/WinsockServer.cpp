// SPDX-License-Identifier: MIT
#include "WinsockServer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Winsock counts start-ups per process, so a server and ClosedPort can each hold their own.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUse() { WSACleanup(); }
};

SOCKET ListenOnLoopback(uint16_t* port) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports.
  address.sin_port = 0;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 8);
  int size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

struct WinsockServer::Impl {
  WinsockUse winsock;
  std::vector<Reply> replies;
  uint16_t port = 0;
  SOCKET listener = INVALID_SOCKET;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::thread thread;
  std::condition_variable stopped;

  // Sleeps `duration`, or less once the server is being destroyed: a held reply does not
  // keep the test waiting after its client has gone.
  void Wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, duration, [this] { return stopping.load(); });
  }

  void Serve() {
    for (size_t connection = 0; !stopping; ++connection) {
      SOCKET client = accept(listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, got);
      }
      {
        const std::lock_guard lock(mutex);
        requests.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      const Reply& reply = replies[std::min(connection, replies.size() - 1)];
      Wait(reply.hold);
      for (size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0) Wait(reply.pause);
        send(client, reply.pieces[i].data(), static_cast<int>(reply.pieces[i].size()), 0);
      }
      Wait(reply.holdOpen);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }
};

WinsockServer::WinsockServer(std::vector<Reply> replies) : m_impl(std::make_unique<Impl>()) {
  m_impl->replies = std::move(replies);
  m_impl->listener = ListenOnLoopback(&m_impl->port);
  // Started last, since Serve reads the replies and the listener without a lock.
  m_impl->thread = std::thread([impl = m_impl.get()] { impl->Serve(); });
}

WinsockServer::~WinsockServer() {
  {
    const std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->stopped.notify_all();
  closesocket(m_impl->listener);  // ends the accept
  m_impl->thread.join();
}

uint16_t WinsockServer::Port() const {
  return m_impl->port;
}

std::vector<std::string> WinsockServer::Requests() const {
  const std::lock_guard lock(m_impl->mutex);
  return m_impl->requests;
}

uint16_t WinsockServer::ClosedPort() {
  const WinsockUse winsock;
  uint16_t port = 0;
  closesocket(ListenOnLoopback(&port));
  return port;
}
