// SPDX-License-Identifier: MIT
// A TLS front on 127.0.0.1 for a LoopbackHttpServer, so that its scripted answers can be
// asked for over https:
//
//   LoopbackHttpServer page(Reply::Http(200, "<td>12:34:56 UTC</td>"));
//   LoopbackTlsServer tls(page.Port(), "service.pem", "service.key");
//   HttpTimePageSource source(TimePageScheme::Https, "127.0.0.1", tls.Port(), trust);
//
// One connection at a time on its own thread: the TLS handshake with the certificate and
// key given, then the request head is passed on to 127.0.0.1:<backend port> and the
// answer relayed back piece by piece as it comes, until either side closes. A client that
// refuses the handshake leaves nothing behind. Needs OpenSSL (libssl).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

class LoopbackTlsServer {
 public:
  // On `port` when given (a port another server just left, so that a client of that
  // server reaches this one instead), else on a free one.
  LoopbackTlsServer(uint16_t backendPort, const std::string& certificateFile,
                    const std::string& keyFile, uint16_t port = 0)
      : m_backendPort(backendPort), m_context(SSL_CTX_new(TLS_server_method())) {
    if (!m_context ||
        SSL_CTX_use_certificate_chain_file(m_context.get(), certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS server: cannot load " + certificateFile + " / " + keyFile);
    }
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    const int reuse = 1;
    if (m_listen < 0 || setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      if (m_listen >= 0) close(m_listen);
      throw std::system_error(error, std::generic_category(), "TLS server on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_wake = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
  }

  ~LoopbackTlsServer() {
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
      // Nothing left to do: the thread then ends at its next time-out.
    }
    m_thread.join();
    close(m_wake);
    close(m_listen);
  }

  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  uint16_t Port() const { return m_port; }
  // TLS handshakes that completed so far.
  std::size_t Handshakes() const { return m_handshakes; }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  class Fd {
   public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
      if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

   private:
    int m_fd;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // Waits for one of the two descriptors (or the wake); the one ready, -1 for the wake
  // or a time-out.
  int Wait(int a, int b, int timeoutMs) const {
    pollfd fds[3] = {{m_wake, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
    const int ready = poll(fds, b >= 0 ? 3 : 2, timeoutMs);
    if (ready <= 0 || fds[0].revents != 0) return -1;
    if (fds[1].revents != 0) return a;
    return b;
  }

  void Run() {
    // OpenSSL writes to a socket the client may have closed: no SIGPIPE for that, on this
    // thread alone.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      if (Wait(m_listen, -1, -1) != m_listen) return;
      const Fd client(accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() >= 0) Serve(client.get());
    }
  }

  void Serve(int client) {
    // A client that stops halfway through the handshake holds nothing up for long.
    const timeval limit{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::unique_ptr<SSL, SslFree> ssl(SSL_new(m_context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    ++m_handshakes;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const Fd backend(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(m_backendPort);
    if (backend.get() < 0 ||
        connect(backend.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(backend.get(), head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
      return;
    }
    // The answer as it comes; the client's close (or anything it sends) ends the relay.
    for (;;) {
      const int ready = Wait(backend.get(), client, -1);
      if (ready != backend.get()) break;
      const ssize_t n = recv(backend.get(), buffer, sizeof buffer, 0);
      if (n <= 0 || SSL_write(ssl.get(), buffer, static_cast<int>(n)) <= 0) break;
    }
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  uint16_t m_backendPort;
  std::unique_ptr<SSL_CTX, ContextFree> m_context;
  int m_listen = -1;
  int m_wake = -1;
  uint16_t m_port = 0;
  std::atomic<std::size_t> m_handshakes{0};
  std::thread m_thread;  // last: starts once everything above is in place
};
