// SPDX-License-Identifier: MIT
// The service's side of one TLS connection on a non-blocking socket, for an event loop
// that owns the connection on one thread: each step goes as far as the socket allows
// and says what it waits for. Its reads carry the kernel's arrival stamps, so a
// request's instant is when the record that completed it came in.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "timed/TlsCredentials.h"

// GnuTLS's handles, as its header names them.
struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;
struct gnutls_session_int;

// The service's certificate and key as GnuTLS holds them, shared by every session
// (read-only once made, so sessions on several threads may share it). It outlives every
// session made with it.
class TlsServerContext {
 public:
  // nullptr with *error set when GnuTLS does not take them.
  static std::unique_ptr<TlsServerContext> Create(const TlsCredentials& credentials,
                                                  std::string* error);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

 private:
  friend class TlsSession;
  TlsServerContext() = default;

  gnutls_certificate_credentials_st* m_credentials = nullptr;
  gnutls_priority_st* m_priorities = nullptr;  // GnuTLS's defaults, parsed once
};

// What a session's step needs before it can go on.
enum class TlsStep { Done, WantRead, WantWrite, Failed };

// One connection's TLS, on a non-blocking socket the caller owns (and closes after the
// session is gone). Every read is stamped with the kernel's arrival stamp where the
// kernel grants stamps on the socket (asked for in the constructor). Used on one thread
// at a time; it stays where it was made (GnuTLS's transport points at it).
class TlsSession {
 public:
  TlsSession(const TlsServerContext& context, int fd);
  ~TlsSession();  // frees the session; sends nothing
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool Valid() const;  // false when GnuTLS could not set the session up
  // Runs the handshake as far as the socket allows.
  TlsStep Handshake();
  // Decrypted bytes: > 0 read; 0 the client closed (close_notify or end of stream);
  // -1 with *step WantRead / WantWrite (try again when the socket is ready) or Failed.
  // size is above 0.
  ssize_t Read(char* buffer, size_t size, TlsStep* step);
  // Decrypted bytes GnuTLS holds that a Read would return without the socket.
  bool Pending() const;
  // Sends the bytes: returns how many were taken (all of them, or -1 with *step).
  // After WantWrite/WantRead, call again with the very same bytes (GnuTLS's rule): the
  // session remembers how far it got, and sends only the rest. A retry of another
  // length is a caller's fault and fails.
  ssize_t Write(const char* data, size_t size, TlsStep* step);
  // A close_notify, as far as the socket takes it at once; never waits. Once.
  void Bye();
  // When the latest bytes read came in, by the kernel's stamp (nothing when the kernel
  // gave none or refused stamps).
  std::optional<timespec> LatestArrival() const;

 private:
  struct Transport;

  gnutls_session_int* m_session = nullptr;
  int m_fd = -1;
  bool m_stamped = false;  // the kernel took the ask for stamps on m_fd
  std::optional<timespec> m_latest;
  // A write that stopped for the socket: its length, and how much of it went already.
  size_t m_writeSize = 0;
  size_t m_written = 0;
  bool m_handshakeDone = false;
  bool m_byeSent = false;
};
