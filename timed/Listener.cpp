// SPDX-License-Identifier: MIT
// Binding the service's socket ourselves, so a failure is reported in plain words
// and root can be given up before any request is read.
#include "timed/Listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ErrorText.h"

namespace {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // as shown in messages: "0.0.0.0:80", "[::]:80"
};

// "1.2.3.4:80" or "[::1]:80". Built by appending: GCC 12 warns wrongly on
// "[" + std::string at -O2.
std::string AddressText(bool v6, const char* host, uint16_t port) {
  std::string text;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::optional<SocketAddress> ToSocketAddress(const std::string& host, uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    address.text = AddressText(false, host.c_str(), port);
    return address;
  }
  const std::string bare = Unbracketed(host);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    address.text = AddressText(true, bare.c_str(), port);
    return address;
  }
  return std::nullopt;
}

// One attempt; returns the errno of the step that failed, 0 on success.
int TryListen(const SocketAddress& address, int backlog, UniqueFd* out) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return errno;
  const int on = 1;
  // A restart must not wait for the old connections' TIME_WAIT to pass.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.storage.ss_family == AF_INET6) {
    // "::" then takes IPv4 clients as well, whatever the system default says.
    const int off = 0;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
    return errno;
  // Only now: the bind itself was exclusive, so a second service on the port is refused,
  // while the service's own siblings may join this one.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::listen(fd.Get(), backlog) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

}  // namespace

bool IsListenHost(const std::string& host) {
  return host.empty() || ToSocketAddress(host, 0).has_value();
}

UniqueFd OpenListener(const ListenAddress& address, int backlog, std::string* error) {
  UniqueFd fd;
  int failure = 0;
  std::string shown;
  if (address.host.empty()) {
    // All interfaces: both families on one socket where IPv6 exists, else IPv4.
    if (TryListen(*ToSocketAddress("::", address.port), backlog, &fd) == 0) return fd;
    const SocketAddress any4 = *ToSocketAddress("0.0.0.0", address.port);
    failure = TryListen(any4, backlog, &fd);
    shown = any4.text;
  } else {
    const std::optional<SocketAddress> parsed = ToSocketAddress(address.host, address.port);
    if (!parsed) {
      if (error) *error = "cannot listen on " + address.host + ": not a numeric IP address";
      return UniqueFd();
    }
    failure = TryListen(*parsed, backlog, &fd);
    shown = parsed->text;
  }
  if (failure == 0) return fd;
  if (error) *error = "cannot listen on " + shown + ": " + ErrorText(failure);
  return UniqueFd();
}

std::string BoundAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return AddressText(false, text, ntohs(v4->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return AddressText(true, text, ntohs(v6->sin6_port));
  }
  return {};
}

uint16_t BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::vector<UniqueFd> OpenSiblings(int listener, unsigned count, int backlog) {
  std::vector<UniqueFd> siblings;
  int reusePort = 0;
  socklen_t size = sizeof reusePort;
  // A socket that systemd holds keeps its queue across the service's restarts; one the
  // service opened would lose it.
  if (::getsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &reusePort, &size) != 0 || !reusePort)
    return siblings;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return siblings;
  int v6Only = 0;
  size = sizeof v6Only;
  if (storage.ss_family == AF_INET6)
    ::getsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, &size);
  char device[IFNAMSIZ] = {};
  socklen_t deviceLength = sizeof device;
  if (::getsockopt(listener, SOL_SOCKET, SO_BINDTODEVICE, device, &deviceLength) != 0)
    deviceLength = 0;
  const int on = 1;
  for (unsigned i = 0; i < count; ++i) {
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) break;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (storage.ss_family == AF_INET6)
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    // A sibling joins only a socket bound to the same device.
    if (deviceLength > 0 && device[0] != '\0' &&
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, device, deviceLength) != 0)
      break;
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(fd.Get(), backlog) != 0)
      break;
    siblings.push_back(std::move(fd));
  }
  return siblings;
}
