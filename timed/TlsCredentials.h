// SPDX-License-Identifier: MIT
// The certificate and private key the service speaks TLS with, read from their PEM
// files once, at start, while the process may still read them (root, or the
// credentials systemd hands a dynamic user).
#pragma once

#include <memory>
#include <string>

struct TlsCredentials {
  TlsCredentials() = default;
  // The key's bytes are wiped, so no copy of it outlives the service in memory.
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  std::string certificate;  // PEM, the chain as the file holds it (the service's first)
  std::string key;          // PEM; never written anywhere
};

// Reads both files and checks that GnuTLS takes them as a certificate (chain) and the
// private key of its first certificate. On failure returns nullptr with *error naming
// the file and what is wrong with it; never any of the key's content.
std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const std::string& certificatePath,
                                                         const std::string& keyPath,
                                                         std::string* error);
