// Windows' Schannel checks the server's certificate against the machine's roots; Wine's accepts
// any certificate, so there curl is handed those roots and checks the chain itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include "base/tls_roots.h"

namespace vk::http {
namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Every certificate of the store "ROOT" at `where` as PEM, appended to `out`.
void append_roots(DWORD where, std::string& out) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    DWORD size = 0;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr,
                              &size)) {
      continue;
    }
    std::string pem(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, pem.data(),
                              &size)) {
      continue;
    }
    pem.resize(size);
    out += pem;
  }
  CertCloseStore(store, 0);
}

}  // namespace

std::optional<std::string> roots_to_check() {
  static const bool wine = under_wine();
  if (!wine) return std::nullopt;
  // Read for each request: an administrator may trust another authority while the launcher runs.
  std::string roots;
  append_roots(CERT_SYSTEM_STORE_LOCAL_MACHINE, roots);
  append_roots(CERT_SYSTEM_STORE_CURRENT_USER, roots);
  return roots;
}

}  // namespace vk::http
