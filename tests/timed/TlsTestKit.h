// SPDX-License-Identifier: MIT
// TLS for the service's tests: throw-away certificates made at test time (test keys,
// never used for anything else), written to a private folder, and a small blocking
// TLS client on the loopback that records when the answer arrived.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "timed/RawHttp.h"

namespace tlstest {

// A self-signed certificate for 127.0.0.1 and its key, both PEM.
struct Pair {
  std::string certificate;
  std::string key;
};

inline std::string Taken(gnutls_datum_t datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// An ECDSA P-256 pair (quick to make); empty strings when GnuTLS fails.
inline Pair MakePair(const char* commonName = "horvane-timed test") {
  Pair pair;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_datum_t out{};
  const unsigned char loopback[4] = {127, 0, 0, 1};
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  const time_t now = std::time(nullptr);
  const bool made =
      gnutls_x509_privkey_init(&key) == 0 &&
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
      gnutls_x509_crt_init(&certificate) == 0 && gnutls_x509_crt_set_version(certificate, 3) == 0 &&
      gnutls_x509_crt_set_serial(certificate, serial, sizeof serial) == 0 &&
      gnutls_x509_crt_set_activation_time(certificate, now - 3600) == 0 &&
      gnutls_x509_crt_set_expiration_time(certificate, now + 86400) == 0 &&
      gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, commonName,
                                    static_cast<unsigned>(std::strlen(commonName))) == 0 &&
      gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, loopback,
                                           sizeof loopback, GNUTLS_FSAN_SET) == 0 &&
      gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE) == 0 &&
      gnutls_x509_crt_set_key(certificate, key) == 0 &&
      gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0) == 0;
  if (made && gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &out) == 0)
    pair.certificate = Taken(out);
  if (made && gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out) == 0)
    pair.key = Taken(out);
  if (certificate) gnutls_x509_crt_deinit(certificate);
  if (key) gnutls_x509_privkey_deinit(key);
  return pair;
}

// A folder of the test's own, readable by its user alone, removed with what it holds.
class Folder {
 public:
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/horvane-tls-XXXXXX";
    if (::mkdtemp(pattern.data())) m_path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Writes text to name in the folder (mode 0600) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = m_path + "/" + name;
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << text;
    }
    ::chmod(path.c_str(), 0600);
    return path;
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// One TLS connection to 127.0.0.1:port that trusts only `trusted` (a PEM certificate),
// its handshake done (or failed: Ready) as it is made.
class Client {
 public:
  Client(uint16_t port, const std::string& trusted, int timeoutMs = 5000)
      : Client(rawhttp::Connect(port), trusted, timeoutMs) {}
  // The same over a connection already made.
  Client(rawhttp::Socket connected, const std::string& trusted, int timeoutMs = 5000)
      : m_socket(std::move(connected)) {
    if (!m_socket.Valid() || gnutls_certificate_allocate_credentials(&m_credentials) != 0) return;
    const gnutls_datum_t trust{reinterpret_cast<unsigned char*>(const_cast<char*>(trusted.data())),
                               static_cast<unsigned>(trusted.size())};
    if (gnutls_certificate_set_x509_trust_mem(m_credentials, &trust, GNUTLS_X509_FMT_PEM) <= 0 ||
        gnutls_init(&m_session, GNUTLS_CLIENT) != 0)
      return;
    gnutls_set_default_priority(m_session);
    gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials);
    gnutls_session_set_verify_cert(m_session, "127.0.0.1", 0);
    gnutls_transport_set_int(m_session, m_socket.Get());
    gnutls_handshake_set_timeout(m_session, static_cast<unsigned>(timeoutMs));
    int result;
    do result = gnutls_handshake(m_session);
    while (result < 0 && gnutls_error_is_fatal(result) == 0);
    m_error = result < 0 ? gnutls_strerror(result) : "";
    m_ready = result >= 0;
  }
  ~Client() {
    if (m_session) gnutls_deinit(m_session);
    if (m_credentials) gnutls_certificate_free_credentials(m_credentials);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept
      : m_socket(std::move(other.m_socket)),
        m_credentials(std::exchange(other.m_credentials, nullptr)),
        m_session(std::exchange(other.m_session, nullptr)),
        m_ready(other.m_ready),
        m_error(std::move(other.m_error)) {}

  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }

  bool Send(std::string_view bytes) {
    while (m_ready && !bytes.empty()) {
      const ssize_t sent = gnutls_record_send(m_session, bytes.data(), bytes.size());
      if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return m_ready;
  }

  // One answer, read for at most timeoutMs; noBody: the request was HEAD.
  rawhttp::Answer Read(int timeoutMs, bool noBody = false) {
    rawhttp::Answer answer;
    if (!m_ready) return answer;
    const double end = rawhttp::Seconds(rawhttp::RealNow()) + timeoutMs / 1000.0;
    std::string data;
    for (;;) {
      const size_t headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        answer.head = data.substr(0, headEnd);
        answer.status = std::atoi(answer.head.c_str() + std::min<size_t>(9, answer.head.size()));
        const std::string length = rawhttp::Header(answer.head, "Content-Length");
        const size_t want = noBody || length.empty() ? 0 : std::stoul(length);
        if (data.size() >= headEnd + 4 + want) {
          answer.body = data.substr(headEnd + 4, want);
          answer.complete = true;
          return answer;
        }
      }
      char buffer[4096];
      const ssize_t got = ReceiveBy(end, buffer, sizeof buffer);
      if (got == GNUTLS_E_TIMEDOUT) return answer;
      if (got <= 0) {
        answer.closed = true;
        return answer;
      }
      if (data.empty()) answer.firstByte = rawhttp::RealNow();
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  // Everything the service sends until it closes, for at most timeoutMs. *closeNotify
  // tells whether it closed with TLS's close_notify (a bare end of the stream, a reset
  // or a time-out leave it false).
  std::string ReadToEnd(int timeoutMs, bool* closeNotify) {
    *closeNotify = false;
    std::string data;
    if (!m_ready) return data;
    const double end = rawhttp::Seconds(rawhttp::RealNow()) + timeoutMs / 1000.0;
    for (;;) {
      char buffer[16384];
      const ssize_t got = ReceiveBy(end, buffer, sizeof buffer);
      if (got <= 0) {
        *closeNotify = got == 0;
        return data;
      }
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  // TLS's close_notify, the connection left open.
  bool Bye() { return m_ready && gnutls_bye(m_session, GNUTLS_SHUT_WR) == 0; }

  // The certificate the service showed, DER.
  std::string PeerCertificate() const {
    unsigned count = 0;
    const gnutls_datum_t* chain =
        m_session ? gnutls_certificate_get_peers(m_session, &count) : nullptr;
    if (!chain || count == 0) return {};
    return std::string(reinterpret_cast<const char*>(chain[0].data), chain[0].size);
  }

 private:
  // The service's next bytes, waited for until end (RealNow's seconds): how many, 0 at
  // its close_notify, or a GnuTLS error (GNUTLS_E_TIMEDOUT once end has passed).
  ssize_t ReceiveBy(double end, char* buffer, size_t size) {
    for (;;) {
      const int left = static_cast<int>((end - rawhttp::Seconds(rawhttp::RealNow())) * 1000);
      if (left <= 0) return GNUTLS_E_TIMEDOUT;
      gnutls_record_set_timeout(m_session, static_cast<unsigned>(left));
      const ssize_t got = gnutls_record_recv(m_session, buffer, size);
      if (got != GNUTLS_E_AGAIN && got != GNUTLS_E_INTERRUPTED && got != GNUTLS_E_TIMEDOUT)
        return got;
    }
  }

  rawhttp::Socket m_socket;
  gnutls_certificate_credentials_t m_credentials = nullptr;
  gnutls_session_t m_session = nullptr;
  bool m_ready = false;
  std::string m_error;
};

// The pin of a PEM certificate's key in curl's form, "sha256//<base64>": the SHA-256 of
// its DER SubjectPublicKeyInfo, as docs/packaging.md computes it with openssl. Empty
// when GnuTLS fails.
inline std::string Pin(const std::string& pem) {
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_pubkey_t key = nullptr;
  gnutls_datum_t info{};
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                          static_cast<unsigned>(pem.size())};
  std::string pin;
  unsigned char digest[32];
  if (gnutls_x509_crt_init(&certificate) == 0 &&
      gnutls_x509_crt_import(certificate, &in, GNUTLS_X509_FMT_PEM) == 0 &&
      gnutls_pubkey_init(&key) == 0 && gnutls_pubkey_import_x509(key, certificate, 0) == 0 &&
      gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &info) == 0) {
    const std::string der = Taken(info);
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest) == 0) {
      static constexpr char kDigits[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      pin = "sha256//";
      for (size_t i = 0; i < sizeof digest; i += 3) {
        const unsigned b = digest[i] << 16 | (i + 1 < sizeof digest ? digest[i + 1] << 8 : 0) |
                           (i + 2 < sizeof digest ? digest[i + 2] : 0);
        pin += kDigits[b >> 18 & 63];
        pin += kDigits[b >> 12 & 63];
        pin += i + 1 < sizeof digest ? kDigits[b >> 6 & 63] : '=';
        pin += i + 2 < sizeof digest ? kDigits[b & 63] : '=';
      }
    }
  }
  if (key) gnutls_pubkey_deinit(key);
  if (certificate) gnutls_x509_crt_deinit(certificate);
  return pin;
}

// The DER of a PEM certificate, to tell which one a service showed.
inline std::string Der(const std::string& pem) {
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_datum_t out{};
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                          static_cast<unsigned>(pem.size())};
  std::string der;
  if (gnutls_x509_crt_init(&certificate) == 0 &&
      gnutls_x509_crt_import(certificate, &in, GNUTLS_X509_FMT_PEM) == 0 &&
      gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &out) == 0)
    der = Taken(out);
  if (certificate) gnutls_x509_crt_deinit(certificate);
  return der;
}

}  // namespace tlstest
