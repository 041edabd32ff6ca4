// SPDX-License-Identifier: MIT
// The answer is judged by the chain WinINet built for the connection it came on
// (INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT), whatever WinINet decided when it made
// that connection: WinINet keeps connections open for later requests of the process,
// and one made under another request's flags (a pinned one's, which let any CA and name
// through) would otherwise carry a request of the store's unchecked. The pin is SHA-256
// over the leaf's DER SubjectPublicKeyInfo, in base64, as curl and openssl compute it.
#include "http/win32/WinTlsTrust.h"

#include <wincrypt.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kPinLead = "sha256//";

// The chain WinINet hands over, freed when the object goes.
class ChainContext {
 public:
  explicit ChainContext(HINTERNET request) {
    DWORD size = sizeof m_chain;
    if (!InternetQueryOptionW(request, INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &m_chain, &size))
      m_chain = nullptr;
  }
  ~ChainContext() {
    if (m_chain != nullptr) CertFreeCertificateChain(m_chain);
  }
  ChainContext(const ChainContext&) = delete;
  ChainContext& operator=(const ChainContext&) = delete;

  PCCERT_CHAIN_CONTEXT Get() const { return m_chain; }

  // The server's own certificate; null when there is none.
  PCCERT_CONTEXT Leaf() const {
    if (m_chain == nullptr || m_chain->cChain == 0 || m_chain->rgpChain[0]->cElement == 0)
      return nullptr;
    return m_chain->rgpChain[0]->rgpElement[0]->pCertContext;
  }

 private:
  PCCERT_CHAIN_CONTEXT m_chain = nullptr;
};

// The base64 of the SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty when
// any step fails.
std::string KeyPin(PCCERT_CONTEXT certificate) {
  CERT_PUBLIC_KEY_INFO* info = &certificate->pCertInfo->SubjectPublicKeyInfo;
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &size)) return {};
  std::vector<BYTE> der(size);
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, der.data(), &size))
    return {};
  BYTE digest[32];
  DWORD digestSize = sizeof digest;
  if (!CryptHashCertificate2(L"SHA256", 0, nullptr, der.data(), size, digest, &digestSize) ||
      digestSize != sizeof digest)
    return {};
  DWORD length = 0;
  const DWORD format = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(digest, digestSize, format, nullptr, &length)) return {};
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(digest, digestSize, format, text.data(), &length)) return {};
  text.resize(length);
  return text;
}

// The host of the request's URL after any redirect, when that is still an https one;
// empty otherwise.
std::wstring HttpsHost(HINTERNET request) {
  wchar_t url[2048] = {};
  DWORD size = sizeof url;
  if (!InternetQueryOptionW(request, INTERNET_OPTION_URL, url, &size)) return {};
  wchar_t host[256] = {};
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
  if (!InternetCrackUrlW(url, 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) return {};
  return host;
}

// Whether Windows' store takes the chain for `host`, its validity period aside.
bool StoreTakes(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
         status.dwError == 0;
}

}  // namespace

bool TrustHonoured(const TlsTrust& trust) {
  return trust.caFile.empty();
}

DWORD TlsSecurityFlags(const TlsTrust& trust) {
  DWORD flags = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  if (!trust.pinnedKeys.empty())
    flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  return flags;
}

bool PinListed(std::string_view pins, std::string_view keyPin) {
  if (keyPin.empty()) return false;
  while (!pins.empty()) {
    const size_t end = std::min(pins.find(';'), pins.size());
    const std::string_view pin = pins.substr(0, end);
    if (pin.starts_with(kPinLead) && pin.substr(kPinLead.size()) == keyPin) return true;
    pins.remove_prefix(std::min(end + 1, pins.size()));
  }
  return false;
}

bool AnswerTrusted(HINTERNET request, const TlsTrust& trust) {
  const std::wstring host = HttpsHost(request);
  if (host.empty()) return false;
  const ChainContext chain(request);
  const PCCERT_CONTEXT leaf = chain.Leaf();
  if (leaf == nullptr) return false;
  if (trust.pinnedKeys.empty()) return StoreTakes(chain.Get(), host);
  return PinListed(trust.pinnedKeys, KeyPin(leaf));
}
