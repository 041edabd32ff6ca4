// SPDX-License-Identifier: MIT
// An HTTP server on 127.0.0.1 for the Windows tests, over Winsock: one reply per
// connection, sent in pieces after an optional hold, from a script. Serves on its own thread until
// destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WinsockServer {
 public:
  struct Reply {
    std::vector<std::string> pieces;  // sent in order, `pause` apart
    std::chrono::milliseconds pause{0};
    // How long the connection stays open after the last piece before it is closed.
    std::chrono::milliseconds holdOpen{0};
    // How long the request waits for the first piece once its head is in.
    std::chrono::milliseconds hold{0};
  };

  // Reply i answers connection i; connections past the end get the last reply again.
  explicit WinsockServer(std::vector<Reply> replies);
  ~WinsockServer();
  WinsockServer(const WinsockServer&) = delete;
  WinsockServer& operator=(const WinsockServer&) = delete;

  uint16_t Port() const;
  // The request heads received so far, each up to its blank line.
  std::vector<std::string> Requests() const;

  // A port on 127.0.0.1 on which nothing listens.
  static uint16_t ClosedPort();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
