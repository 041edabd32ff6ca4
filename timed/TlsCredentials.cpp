// SPDX-License-Identifier: MIT
// Reading and checking the service's certificate and key. GnuTLS would refuse a bad
// pair too, but only as "cannot start"; checked here first, the administrator is told
// which file is wrong and why.
#include "timed/TlsCredentials.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/ErrorText.h"
#include "platform/UniqueFd.h"

namespace {

// PEM files are small; a certificate chain of a few kilobytes, a key of less.
constexpr off_t kLargestFile = 1 << 20;

// The whole of a regular file, read with one descriptor; false with *error set.
bool ReadWhole(const std::string& path, const char* what, std::string* into, std::string* error) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) {
    *error = std::string("cannot read the TLS ") + what + " " + path + ": " + ErrorText(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_size > kLargestFile) {
    *error = std::string("cannot read the TLS ") + what + " " + path +
             (S_ISREG(status.st_mode) ? ": larger than 1 MiB" : ": not a regular file");
    return false;
  }
  // Sized before a byte is read, so the key's bytes are never copied as it grows.
  into->resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < into->size()) {
    const ssize_t got = ::read(fd.Get(), into->data() + done, into->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = std::string("cannot read the TLS ") + what + " " + path + ": " + ErrorText(errno);
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  into->resize(done);
  return true;
}

}  // namespace

TlsCredentials::~TlsCredentials() {
  if (!key.empty()) explicit_bzero(key.data(), key.size());
}

std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const std::string& certificatePath,
                                                         const std::string& keyPath,
                                                         std::string* error) {
  auto credentials = std::make_shared<TlsCredentials>();
  if (!ReadWhole(certificatePath, "certificate", &credentials->certificate, error) ||
      !ReadWhole(keyPath, "key", &credentials->key, error))
    return nullptr;

  gnutls_datum_t certificate{reinterpret_cast<unsigned char*>(credentials->certificate.data()),
                             static_cast<unsigned>(credentials->certificate.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(credentials->key.data()),
                     static_cast<unsigned>(credentials->key.size())};

  // Each file on its own first, so the message names the one that is wrong.
  gnutls_x509_crt_t* chain = nullptr;
  unsigned length = 0;
  int result = gnutls_x509_crt_list_import2(&chain, &length, &certificate, GNUTLS_X509_FMT_PEM, 0);
  for (unsigned i = 0; result >= 0 && i < length; ++i) gnutls_x509_crt_deinit(chain[i]);
  gnutls_free(chain);
  if (result < 0 || length == 0) {
    *error = "the TLS certificate " + certificatePath + " holds no PEM certificate" +
             (result < 0 ? std::string(": ") + gnutls_strerror(result) : std::string());
    return nullptr;
  }
  gnutls_x509_privkey_t parsed = nullptr;
  result = gnutls_x509_privkey_init(&parsed);
  if (result >= 0)
    result = gnutls_x509_privkey_import2(parsed, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (parsed) gnutls_x509_privkey_deinit(parsed);
  if (result < 0) {
    // GnuTLS's words say what it could not take; the key's bytes are never shown.
    *error = "the TLS key " + keyPath +
             " is not a PEM private key without a password: " + gnutls_strerror(result);
    return nullptr;
  }

  gnutls_certificate_credentials_t checked = nullptr;
  if (gnutls_certificate_allocate_credentials(&checked) != GNUTLS_E_SUCCESS) {
    *error = "cannot check the TLS certificate: out of memory";
    return nullptr;
  }
  result = gnutls_certificate_set_x509_key_mem2(checked, &certificate, &key, GNUTLS_X509_FMT_PEM,
                                                nullptr, 0);
  gnutls_certificate_free_credentials(checked);
  if (result >= 0) return credentials;
  *error = result == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
               ? "the TLS key " + keyPath + " is not the key of the certificate " + certificatePath
               : "cannot use the TLS certificate " + certificatePath + " with the key " + keyPath +
                     ": " + gnutls_strerror(result);
  return nullptr;
}
